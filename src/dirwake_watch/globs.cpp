#include "globs.h"

namespace dirwake_watch {

namespace {

constexpr Py_UCS4 kSlash = '/';
// No component left (a relative path of n components has parts 0 .. n-1, then this).
constexpr Py_ssize_t kNoPart = -1;

Py_ssize_t find_slash(const Text& text, Py_ssize_t from, Py_ssize_t end) noexcept {
    for (Py_ssize_t i = from; i < end; ++i) {
        if (text.at(i) == kSlash) {
            return i;
        }
    }
    return -1;
}

// Where the component starting at `part` ends.
Py_ssize_t part_end(const Text& text, Py_ssize_t part) noexcept {
    const Py_ssize_t slash = find_slash(text, part, text.size);
    return slash < 0 ? text.size : slash;
}

// The component after the one starting at `part`, as str.split("/") would list them.
Py_ssize_t next_part(const Text& text, Py_ssize_t part) noexcept {
    const Py_ssize_t slash = find_slash(text, part, text.size);
    return slash < 0 ? kNoPart : slash + 1;
}

}  // namespace

bool Globs::add_segment(const Text& text, Py_ssize_t start, Py_ssize_t end, Pattern* out) {
    Segment segment;
    segment.any_depth = end - start == 2 && text.at(start) == '*' && text.at(start + 1) == '*';
    if (!segment.any_depth) {
        for (Py_ssize_t i = start; i < end; ++i) {
            const Py_UCS4 c = text.at(i);
            if (c == '[') {
                return false;  // a character class: matched in Python
            }
            segment.chars.push_back(c);
            segment.wild.push_back(c == '*' || c == '?');
        }
    }
    out->push_back(std::move(segment));
    return true;
}

// As _filter._pattern: without a slash, a component at any depth and all under it; with one,
// the non-empty components of the pattern, anchored, and "**" after a trailing slash.
bool Globs::pattern_of(PyObject* str, Pattern* out) {
    const Text text = Text::of(str);
    if (find_slash(text, 0, text.size) < 0) {
        Segment any;
        any.any_depth = true;
        out->push_back(any);
        if (!add_segment(text, 0, text.size, out)) {
            return false;
        }
        out->push_back(any);
        return true;
    }
    Py_ssize_t start = 0;
    while (start <= text.size) {
        Py_ssize_t slash = find_slash(text, start, text.size);
        const Py_ssize_t end = slash < 0 ? text.size : slash;
        if (end > start && !add_segment(text, start, end, out)) {
            return false;
        }
        start = end + 1;
    }
    if (text.at(text.size - 1) == kSlash) {
        Segment any;
        any.any_depth = true;
        out->push_back(any);
    }
    return true;
}

bool Globs::compile(PyObject* patterns) noexcept {
    try {
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(patterns);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* str = PySequence_Fast_GET_ITEM(patterns, i);
            Pattern pattern;
            if (!PyUnicode_CheckExact(str) || PyUnicode_READY(str) < 0 ||
                PyUnicode_GET_LENGTH(str) == 0 || !pattern_of(str, &pattern)) {
                PyErr_Clear();
                patterns_.clear();
                return false;
            }
            patterns_.push_back(std::move(pattern));
        }
        return true;
    } catch (const std::bad_alloc&) {
        patterns_.clear();
        PyErr_NoMemory();
        return false;
    }
}

// fnmatch's '*' and '?' over one whole component: a run of any code points, any one.
bool Globs::glob_matches(const Segment& segment, const Text& text, Py_ssize_t start,
                         Py_ssize_t end) noexcept {
    const size_t n = segment.chars.size();
    size_t g = 0;
    Py_ssize_t t = start;
    size_t star = n;  // the last '*' seen, none yet
    Py_ssize_t star_at = 0;
    while (t < end) {
        if (g < n && segment.wild[g] && segment.chars[g] == '*') {
            star = g++;
            star_at = t;
        } else if (g < n && ((segment.wild[g] && segment.chars[g] == '?') ||
                             (!segment.wild[g] && segment.chars[g] == text.at(t)))) {
            ++g;
            ++t;
        } else if (star != n) {
            g = star + 1;
            t = ++star_at;
        } else {
            return false;
        }
    }
    while (g < n && segment.wild[g] && segment.chars[g] == '*') {
        ++g;
    }
    return g == n;
}

bool Globs::matches(const Pattern& pattern, size_t first, const Text& text, Py_ssize_t part)
    noexcept {
    if (first == pattern.size()) {
        return part == kNoPart;
    }
    const Segment& segment = pattern[first];
    if (segment.any_depth) {
        for (;;) {
            if (matches(pattern, first + 1, text, part)) {
                return true;
            }
            if (part == kNoPart) {
                return false;
            }
            part = next_part(text, part);
        }
    }
    return part != kNoPart && glob_matches(segment, text, part, part_end(text, part)) &&
           matches(pattern, first + 1, text, next_part(text, part));
}

bool Globs::match(const Text& text, Py_ssize_t from) const noexcept {
    for (const Pattern& pattern : patterns_) {
        if (matches(pattern, 0, text, from)) {
            return true;
        }
    }
    return false;
}

}  // namespace dirwake_watch
