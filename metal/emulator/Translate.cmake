# Turns a GPU program text into C++ for the emulated GPU. Two mechanical edits,
# both keeping every line where it was: attributes (read at run time from the
# text itself) are dropped, and pointers into device, constant and threadgroup
# memory become the shim's checked pointers. Everything else is compiled as
# written. Also emits the text's exact bytes and the list of its kernels.
# With TEXT_ONLY, emits just the bytes of the joined text.
string(REPLACE "|" ";" sources "${SOURCES}")
set(hex "")
foreach(source IN LISTS sources)
    file(READ "${source}" bytes HEX)
    string(APPEND hex "${bytes}")
endforeach()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
set(text_bytes "extern const unsigned char ${SYMBOL}[] = {${hex}};
extern const std::size_t ${SYMBOL}Size = sizeof(${SYMBOL});
")

if(TEXT_ONLY)
    set(code "// Generated from ${SOURCES}; do not edit.\n#include <cstddef>\n${text_bytes}")
else()
    # The program lives in an unnamed namespace: its definitions (the shared
    # per-pixel model among them) must not meet the CPU's same-named ones at link time.
    set(code "// Generated from ${SOURCES}; do not edit.
#include \"metal/emulator/Lanes.h\"
#include <metal_stdlib>
namespace {
")
    set(kernels "")
    set(word "[A-Za-z_][A-Za-z0-9_:]*")
    foreach(source IN LISTS sources)
        file(READ "${source}" text)
        string(REGEX MATCHALL "kernel[ \t\r\n]+void[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*" found "${text}")
        foreach(match IN LISTS found)
            string(REGEX REPLACE ".*[ \t\r\n]" "" name "${match}")
            list(APPEND kernels "${name}")
        endforeach()
        set(text "\n${text}")
        string(REGEX REPLACE "\\[\\[[^]\n]*\\]\\]" "" text "${text}")
        set(space 0)
        foreach(qualifier device constant threadgroup)
            string(REGEX REPLACE "([^A-Za-z0-9_])(const[ \t]+|)${qualifier}[ \t]+(const[ \t]+|)(${word})[ \t]*\\*"
                                 "\\1::metal::ptr<\\2\\3\\4, ${space}>" text "${text}")
            math(EXPR space "${space} + 1")
        endforeach()
        string(SUBSTRING "${text}" 1 -1 text)
        string(APPEND code "#line 1 \"${source}\"\n${text}\n")
    endforeach()
    if(kernels STREQUAL "")
        message(FATAL_ERROR "${NAME}: no kernel in ${SOURCES}")
    endif()
    set(entries "")
    foreach(name IN LISTS kernels)
        string(APPEND entries "    ::brenit::emu::entry::make<&${name}>(\"${name}\"),\n")
    endforeach()
    list(LENGTH kernels count)
    string(APPEND code "#line 1 \"${OUTPUT}\"
namespace brenit {}
using namespace brenit; // kernels may sit in the program's namespace
constexpr ::brenit::emu::Kernel brenitKernels[] = {
${entries}};
} // namespace
${text_bytes}namespace {
const ::brenit::emu::Program brenitProgram{\"${NAME}\", reinterpret_cast<const char*>(${SYMBOL}), sizeof(${SYMBOL}),
                                           brenitKernels, ${count}};
const ::brenit::emu::ProgramRegistration brenitRegistration(brenitProgram);
} // namespace
")
endif()
file(WRITE "${OUTPUT}.new" "${code}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
