// dirwake_watch's exclude patterns, matched natively: the same patterns and answers as
// _filter.Exclude for the globs made of literal characters, '*', '?' and '**' components. A
// pattern with a character class ('[') is not taken: the package then matches in Python.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <vector>

namespace dirwake_watch {

// A str's code points, borrowed from the str (which must outlive the view).
struct Text {
    int kind;
    const void* data;
    Py_ssize_t size;

    static Text of(PyObject* str) noexcept {
        return {PyUnicode_KIND(str), PyUnicode_DATA(str), PyUnicode_GET_LENGTH(str)};
    }
    Py_UCS4 at(Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }
};

class Globs {
public:
    // Compiles the patterns (exact str each, already checked by Exclude). False when one holds
    // what is not matched here; false with an exception set when out of memory.
    bool compile(PyObject* patterns) noexcept;

    bool empty() const noexcept { return patterns_.empty(); }

    // Exclude.match(relative) for the relative path text[from:] (components joined by '/').
    bool match(const Text& text, Py_ssize_t from) const noexcept;

private:
    // One component's test: "**" (any number of components) or a glob of literal code points,
    // '*' (any run) and '?' (any one).
    // How a component's glob is tested: the forms most patterns take are tested directly.
    enum class Form : unsigned char { kAnyDepth, kLiteral, kPrefix, kSuffix, kGlob };

    struct Segment {
        Form form;
        bool any_depth;
        std::vector<Py_UCS4> chars;  // kPrefix and kSuffix: the part besides the '*'
        std::vector<bool> wild;      // chars[i] is '*' or '?' as a wildcard
    };
    using Pattern = std::vector<Segment>;

    static bool add_segment(const Text& text, Py_ssize_t start, Py_ssize_t end, Pattern* out);
    static bool pattern_of(PyObject* str, Pattern* out);
    static void classify(Segment* segment);
    static bool literal_at(const Segment& segment, const Text& text, Py_ssize_t at) noexcept;
    static bool component_matches(const Segment& segment, const Text& text, Py_ssize_t start,
                                  Py_ssize_t end) noexcept;
    static bool glob_matches(const Segment& segment, const Text& text, Py_ssize_t start,
                             Py_ssize_t end) noexcept;
    static bool matches(const Pattern& pattern, size_t first, const Text& text,
                        Py_ssize_t part) noexcept;

    // A relative path's components, found once for all the patterns (up to kMaxParts).
    static constexpr size_t kMaxParts = 64;
    struct Parts {
        Py_ssize_t start[kMaxParts];
        Py_ssize_t end[kMaxParts];
        size_t count;
    };
    static bool split(const Text& text, Py_ssize_t from, Parts* parts) noexcept;
    static bool matches_parts(const Pattern& pattern, size_t first, const Text& text,
                              const Parts& parts, size_t part) noexcept;

    // A pattern without a slash ("**/glob/**") leaves a path out when any one component matches
    // its glob: those globs are tested component by component, each only against the globs
    // that can match its last code point.
    static bool names_a_component(const Pattern& pattern) noexcept;
    void forget() noexcept;
    void index_component_glob(const Segment& segment);
    bool component_is_excluded(const Text& text, Py_ssize_t start, Py_ssize_t end) const noexcept;

    static constexpr Py_UCS4 kIndexedCodePoints = 128;
    std::vector<Pattern> patterns_;  // all of them, as compiled
    std::vector<Pattern> anchored_;  // those with a slash, and "**"
    std::vector<Segment> component_globs_;
    // component_globs_ by the code point a component must end with to match them (ASCII)...
    std::vector<size_t> by_last_[kIndexedCodePoints];
    // ...and those that do not fix it.
    std::vector<size_t> any_last_;
};

}  // namespace dirwake_watch
