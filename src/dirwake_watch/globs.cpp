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
    classify(&segment);
    out->push_back(std::move(segment));
    return true;
}

// A glob without '*' is a literal (its '?'s match any one code point); "*text" and "text*" (no
// other '*') test the end or the start; anything else goes through glob_matches.
void Globs::classify(Segment* segment) {
    if (segment->any_depth) {
        segment->form = Form::kAnyDepth;
        return;
    }
    const size_t n = segment->chars.size();
    const auto star_at = [&](size_t i) { return segment->wild[i] && segment->chars[i] == '*'; };
    size_t stars = 0;
    for (size_t i = 0; i < n; ++i) {
        stars += star_at(i);
    }
    if (stars == 0) {
        segment->form = Form::kLiteral;
    } else if (stars == 1 && star_at(0)) {
        segment->form = Form::kSuffix;
        segment->chars.erase(segment->chars.begin());
        segment->wild.erase(segment->wild.begin());
    } else if (stars == 1 && star_at(n - 1)) {
        segment->form = Form::kPrefix;
        segment->chars.pop_back();
        segment->wild.pop_back();
    } else {
        segment->form = Form::kGlob;
    }
}

// As _filter._pattern: without a slash, a component at any depth and all under it; with one,
// the non-empty components of the pattern, anchored, and "**" after a trailing slash.
bool Globs::pattern_of(PyObject* str, Pattern* out) {
    const Text text = Text::of(str);
    if (find_slash(text, 0, text.size) < 0) {
        Segment any;
        any.any_depth = true;
        any.form = Form::kAnyDepth;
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
        any.form = Form::kAnyDepth;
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
                forget();
                return false;
            }
            if (names_a_component(pattern)) {
                index_component_glob(pattern[1]);
            } else {
                anchored_.push_back(pattern);
            }
            patterns_.push_back(std::move(pattern));
        }
        return true;
    } catch (const std::bad_alloc&) {
        forget();
        PyErr_NoMemory();
        return false;
    }
}

void Globs::forget() noexcept {
    patterns_.clear();
    anchored_.clear();
    component_globs_.clear();
    for (std::vector<size_t>& globs : by_last_) {
        globs.clear();
    }
    any_last_.clear();
}

bool Globs::names_a_component(const Pattern& pattern) noexcept {
    return pattern.size() == 3 && pattern[0].any_depth && !pattern[1].any_depth &&
           pattern[2].any_depth;
}

// A glob whose last character is a literal one matches only components ending in it: the
// literals, "*text" and the globs ending in a literal character ("text*" kept its text alone,
// so its last character is not the component's).
void Globs::index_component_glob(const Segment& segment) {
    const size_t at = component_globs_.size();
    component_globs_.push_back(segment);
    const bool fixed = !segment.chars.empty() && !segment.wild.back() &&
                       segment.form != Form::kPrefix && segment.chars.back() < kIndexedCodePoints;
    if (fixed) {
        by_last_[segment.chars.back()].push_back(at);
    } else {
        any_last_.push_back(at);
    }
}

// Whether the segment's code points stand in text from `at` on, a '?' for any one (room
// checked by the caller).
bool Globs::literal_at(const Segment& segment, const Text& text, Py_ssize_t at) noexcept {
    for (size_t i = 0; i < segment.chars.size(); ++i) {
        if (!segment.wild[i] && text.at(at + static_cast<Py_ssize_t>(i)) != segment.chars[i]) {
            return false;
        }
    }
    return true;
}

bool Globs::component_matches(const Segment& segment, const Text& text, Py_ssize_t start,
                              Py_ssize_t end) noexcept {
    const Py_ssize_t size = static_cast<Py_ssize_t>(segment.chars.size());
    switch (segment.form) {
    case Form::kLiteral:
        return end - start == size && literal_at(segment, text, start);
    case Form::kPrefix:
        return end - start >= size && literal_at(segment, text, start);
    case Form::kSuffix:
        return end - start >= size && literal_at(segment, text, end - size);
    default:
        return glob_matches(segment, text, start, end);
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

bool Globs::matches(const Pattern& pattern, size_t first, const Text& text,
                    Py_ssize_t part) noexcept {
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
    return part != kNoPart && component_matches(segment, text, part, part_end(text, part)) &&
           matches(pattern, first + 1, text, next_part(text, part));
}

// The components of text[from:] as str.split("/") gives them; false when there are more than
// kMaxParts.
bool Globs::split(const Text& text, Py_ssize_t from, Parts* parts) noexcept {
    parts->count = 0;
    Py_ssize_t start = from;
    for (;;) {
        if (parts->count == kMaxParts) {
            return false;
        }
        const Py_ssize_t slash = find_slash(text, start, text.size);
        parts->start[parts->count] = start;
        parts->end[parts->count++] = slash < 0 ? text.size : slash;
        if (slash < 0) {
            return true;
        }
        start = slash + 1;
    }
}

// As matches(), over components found beforehand: `part` == parts.count is none left.
bool Globs::matches_parts(const Pattern& pattern, size_t first, const Text& text,
                          const Parts& parts, size_t part) noexcept {
    if (first == pattern.size()) {
        return part == parts.count;
    }
    const Segment& segment = pattern[first];
    if (segment.any_depth) {
        for (size_t at = part; at <= parts.count; ++at) {
            if (matches_parts(pattern, first + 1, text, parts, at)) {
                return true;
            }
        }
        return false;
    }
    return part < parts.count &&
           component_matches(segment, text, parts.start[part], parts.end[part]) &&
           matches_parts(pattern, first + 1, text, parts, part + 1);
}

bool Globs::component_is_excluded(const Text& text, Py_ssize_t start,
                                  Py_ssize_t end) const noexcept {
    if (end > start) {
        const Py_UCS4 last = text.at(end - 1);
        if (last < kIndexedCodePoints) {
            for (size_t at : by_last_[last]) {
                if (component_matches(component_globs_[at], text, start, end)) {
                    return true;
                }
            }
        }
    }
    for (size_t at : any_last_) {
        if (component_matches(component_globs_[at], text, start, end)) {
            return true;
        }
    }
    return false;
}

bool Globs::match(const Text& text, Py_ssize_t from) const noexcept {
    Parts parts;
    if (!split(text, from, &parts)) {
        for (const Pattern& pattern : patterns_) {
            if (matches(pattern, 0, text, from)) {
                return true;
            }
        }
        return false;
    }
    for (size_t part = 0; part < parts.count; ++part) {
        if (component_is_excluded(text, parts.start[part], parts.end[part])) {
            return true;
        }
    }
    for (const Pattern& pattern : anchored_) {
        if (matches_parts(pattern, 0, text, parts, 0)) {
            return true;
        }
    }
    return false;
}

}  // namespace dirwake_watch
