// Font file lookup through fontconfig (see font_files.h).
#include "host/font_files.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <tuple>

// Turns a family name and style into a font file path by filling a fontconfig pattern and taking
// the closest match, so an unknown family usually still yields a substitute.
std::string find_font_file(const std::string& family, bool bold, bool italic) {
    // Lookups are cached: the renderer asks once per text record.
    static std::map<std::tuple<std::string, bool, bool>, std::string> cache;
    auto key = std::make_tuple(family, bold, italic);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    std::string path;
    if (FcInit()) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        // FcFontMatch expects both substitutions to be done first: the configuration's aliases,
        // then defaults for what the pattern leaves unset.
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* file = nullptr;
        // The string belongs to `match`, so it is copied into `path` before the pattern is
        // destroyed.
        if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
            path = reinterpret_cast<const char*>(file);
        if (match) FcPatternDestroy(match);
        FcPatternDestroy(pattern);
    }
    // An empty result is cached too, so a failed lookup is not repeated while the process runs.
    cache.emplace(key, path);
    return path;
}
