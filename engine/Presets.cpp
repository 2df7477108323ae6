#include "Engine.h"

#include <iterator>

namespace brenit {

Params preset(int index) {
    struct Look {
        float amount, size, character, warmth, highlights, tailRatio, coreProtect, skinProtect;
    };
    static constexpr Look looks[] = {
        {0.65f, 1.0f, 0.32f, 0.5f, 0.35f, 4.0f, 0.65f, 0.0f}, // Subtle: the defaults
        {0.45f, 0.65f, 0.18f, 0.5f, 0.35f, 4.0f, 0.8f, 0.0f}, // Fine
        {1.1f, 1.8f, 0.48f, 0.42f, 0.35f, 4.0f, 0.65f, 0.0f}, // Expressive
        {0.5f, 0.8f, 0.22f, 0.7f, 0.5f, 4.0f, 0.65f, 0.25f},  // Warm portrait
        {1.5f, 2.0f, 0.7f, 0.22f, 0.7f, 5.5f, 0.65f, 0.0f},   // Broad red
    };
    const Look& look = looks[index >= 1 && index < int(std::size(looks)) ? index : 0];
    Params p;
    p.amount = look.amount;
    p.size = look.size;
    p.character = look.character;
    p.warmth = look.warmth;
    p.highlights = look.highlights;
    p.tailRatio = look.tailRatio;
    p.coreProtect = look.coreProtect;
    p.skinProtect = look.skinProtect;
    return p;
}

} // namespace brenit
