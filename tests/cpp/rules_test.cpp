// The reader rules of the device layer, one record at a time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device.h"

using namespace std::string_literals;

namespace dirwake {
namespace {

// The span borrows the string's bytes, so the string must outlive it; a temporary is usable only
// within the same full expression.
ByteSpan span_of(const std::string& text) { return {text.data(), text.size()}; }

// Copies by length, so zero bytes inside the span are kept.
std::string text_of(ByteSpan span) { return std::string(span.data, span.size); }

struct OpenCloseCase {
    uint32_t code;
    // Only the low two bits, the access mode, decide the result: 4 & 3 and 0xFC & 3 are both 0 and
    // count as read-only, while 3 does not.
    uint8_t mFlag;
    bool dropped;
};

// GoogleTest finds this by argument lookup when it prints a parameter. The flag is cast to
// unsigned because a uint8_t would be streamed as a character.
void PrintTo(const OpenCloseCase& c, std::ostream* os) {
    *os << "code 0x" << std::hex << c.code << " flag 0x" << unsigned(c.mFlag);
}

class OpenCloseRule : public testing::TestWithParam<OpenCloseCase> {};

TEST_P(OpenCloseRule, DropsOpensAndClosesOfReadOnlyFiles) {
    EXPECT_EQ(is_open_close_on_rdonly(GetParam().code, GetParam().mFlag), GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OpenCloseRule,
    testing::Values(OpenCloseCase{kWkOpen, 0, true}, OpenCloseCase{kWkClose, 0, true},
                    OpenCloseCase{kWkOpen | kWkClose, 4, true}, OpenCloseCase{kWkOpen, 1, false},
                    OpenCloseCase{kWkClose, 2, false}, OpenCloseCase{kWkOpen, 3, false},
                    // Only the access-mode bits count; the mask's other bits do not.
                    OpenCloseCase{kWkOpen | kDirectoryFlag | kEventTypeFile, 0xFC, true},
                    OpenCloseCase{kWkRead, 0, false}, OpenCloseCase{kWkWrite, 0, false},
                    OpenCloseCase{kAllEventKinds & ~kOpenCloseCodes, 0, false}));

struct DirectoryCase {
    const char* name;
    std::string path;  // "TMP" stands for a directory that exists
    uint32_t code;
    bool directory;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class DirectoryRule : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryRule, PathIsADirectoryOrKindNamesOne) {
    const DirectoryCase& c = GetParam();
    // A named copy, because view.path points into it and must stay valid through the call below.
    // The temporary directory is looked up here, when the test runs.
    std::string path = c.path == "TMP" ? testing::TempDir() : c.path;
    EventView view{};
    view.idCode = c.code;
    view.path = span_of(path);
    std::vector<char> scratch(kPathScratchSize);
    EXPECT_EQ(is_directory_event(view, scratch.data(), scratch.size()), c.directory);
}

// RemovedDirectory and CreatedDirectory name a path that does not exist, so there the event kind
// alone has to give true. In the last case the path ends at its zero byte, leaving "/", which is a
// directory.
INSTANTIATE_TEST_SUITE_P(
    Records, DirectoryRule,
    testing::Values(DirectoryCase{"ExistingDirectory", "TMP", kWkWrite, true},
                    DirectoryCase{"RemovedDirectory", "/no/such/dir", kWkRmdir, true},
                    DirectoryCase{"CreatedDirectory", "/no/such/dir", kWkMkdir, true},
                    DirectoryCase{"MissingFile", "/no/such/file", kWkWrite, false},
                    DirectoryCase{"EmptyPath", "", kWkUnlink, false},
                    DirectoryCase{"DirectoryUpToZeroByte", "/\0/x"s, kWkChmod, true}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

struct SplitCase {
    std::string path;
    std::string dirname;
    std::string basename;
};

// PrintToString quotes the path and escapes its zero bytes, which would be lost to the eye if
// streamed raw.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << testing::PrintToString(c.path); }

class PathSplitRule : public testing::TestWithParam<SplitCase> {};

// The expected parts are what os.path.dirname and os.path.basename give for the bytes.
TEST_P(PathSplitRule, SplitsAsOsPathDoes) {
    const std::string& path = GetParam().path;
    const PathParts parts = split_path(span_of(path));
    EXPECT_EQ(text_of(parts.dirname), GetParam().dirname);
    EXPECT_EQ(text_of(parts.basename), GetParam().basename);
    // Both parts are views into the path itself.
    EXPECT_EQ(parts.dirname.data, path.data());
    // Holds for an empty basename too: with "/srv/a/" it must be an empty view at the very end of
    // the path, not a null one.
    EXPECT_EQ(parts.basename.data + parts.basename.size, path.data() + path.size());
}

// Slashes at the end of the directory part are dropped, so "a//b" gives "a", unless that part is
// all slashes: "//top" keeps "//". A zero byte is an ordinary character here and does not end the
// path, unlike in the directory rule.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathSplitRule,
    testing::Values(SplitCase{"/srv/a/f", "/srv/a", "f"}, SplitCase{"plain", "", "plain"},
                    SplitCase{"/srv/a/", "/srv/a", ""}, SplitCase{"//top", "//", "top"},
                    SplitCase{"/", "/", ""}, SplitCase{"", "", ""}, SplitCase{"a//b", "a", "b"},
                    SplitCase{"///", "///", ""}, SplitCase{"/a", "/", "a"},
                    SplitCase{"a/", "a", ""}, SplitCase{"a\0/b"s, "a\0"s, "b"}));

struct SuffixCase {
    std::string path;
    std::string suffix;
    bool matches;
};

void PrintTo(const SuffixCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.path) << " " << testing::PrintToString(c.suffix);
}

class SuffixRule : public testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixRule, IsAPlainCaseSensitiveSuffixTest) {
    EXPECT_EQ(ends_with(span_of(GetParam().path), span_of(GetParam().suffix)), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Paths, SuffixRule,
                         testing::Values(SuffixCase{"/srv/a/x.tmp", ".tmp", true},
                                         SuffixCase{"/srv/ax.tmp", "x.tmp", true},
                                         SuffixCase{"/srv/a/x.tmp.1", ".tmp", false},
                                         SuffixCase{"/srv/a/x.tmp", ".TMP", false},
                                         SuffixCase{"/srv/a/x.tmp", "*.tmp", false},
                                         SuffixCase{"/srv", "", true}, SuffixCase{"", "", true},
                                         SuffixCase{"tmp", ".tmp", false},
                                         SuffixCase{"/a\0b"s, "\0b"s, true}));

// An empty span may carry a null pointer, so the lengths have to settle both results: equal empty
// spans match, and a one-byte suffix cannot fit.
TEST(SuffixRulePlain, EmptySuffixMatchesAnEmptySpanWithoutData) {
    EXPECT_TRUE(ends_with({nullptr, 0}, {nullptr, 0}));
    EXPECT_FALSE(ends_with({nullptr, 0}, {"x", 1}));
}

}  // namespace
}  // namespace dirwake
