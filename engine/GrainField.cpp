#include "GrainField.h"

#include <climits>

namespace brenit::grain {

namespace {

// The hashed lattice, polling the abort whenever the field moves on to
// another lattice row; copies share the row last seen.
struct PollingLattice {
    brenit_uint seed;
    const Abort* abort;
    int* row;
    float at(int x, int y) const {
        if (y != *row) {
            poll(*abort);
            *row = y;
        }
        return grainCoefficient(x, y, seed);
    }
};

} // namespace

float field(float x, float y, float dx, float dy, std::uint32_t seed, const Abort& abort) {
    int row = INT_MIN;
    return grainFieldOf(x, y, dx, dy, PollingLattice{seed, &abort, &row});
}

} // namespace brenit::grain
