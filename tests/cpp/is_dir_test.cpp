/*
 * Checks is_dir and is_dir_span on real directories, files and symbolic links. Tree builds one
 * temporary tree for a whole suite and removes it afterwards, and the parameterized cases name
 * their entries relative to its root through at(). The empty-path and empty-span cases need no
 * tree and use plain tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device.h"

using namespace std::string_literals;

namespace dirwake {
namespace {

// A directory tree shared by the cases: d/ (with file d/f), f, links ld -> d, lf -> f and
// dangling -> missing.
class Tree : public testing::Test {
protected:
    // Runs once per suite, before any fixture object exists, which is why root_ and the helpers
    // are static. Each suite derived from Tree builds its own tree and sets root_ anew.
    static void SetUpTestSuite() {
        std::string templ = testing::TempDir() + "dirwake_is_dir_XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        root_ = templ;
        ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
        make_file(at("d/f"));
        make_file(at("f"));
        ASSERT_EQ(symlink(at("d").c_str(), at("ld").c_str()), 0);
        ASSERT_EQ(symlink(at("f").c_str(), at("lf").c_str()), 0);
        // Nothing creates "missing", so this link resolves to no file.
        ASSERT_EQ(symlink(at("missing").c_str(), at("dangling").c_str()), 0);
    }

    static void TearDownTestSuite() {
        // unlink removes a link itself, not its target. d/f has to go before d, as rmdir takes
        // only an empty directory.
        for (const char* name : {"d/f", "f", "ld", "lf", "dangling"}) unlink(at(name).c_str());
        rmdir(at("d").c_str());
        rmdir(root_.c_str());
    }

    static std::string at(const std::string& name) { return root_ + "/" + name; }

private:
    static void make_file(const std::string& path) {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    static std::string root_;
};

std::string Tree::root_;

class IsDir : public Tree, public testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(IsDir, FollowsLinksAndAnswersZeroOnFailure) {
    EXPECT_EQ(is_dir(at(GetParam().first).c_str()), GetParam().second);
}

// The values are made before the tree exists, so they hold names and not full paths. "d/f/x" fails
// in its own way: d/f is a regular file, so the path can't be walked through it.
INSTANTIATE_TEST_SUITE_P(Paths, IsDir,
                         testing::Values(std::make_pair("d", 1), std::make_pair("ld", 1),
                                         std::make_pair("f", 0), std::make_pair("lf", 0),
                                         std::make_pair("dangling", 0),
                                         std::make_pair("missing", 0), std::make_pair("d/f/x", 0)));

TEST(IsDirPlain, EmptyPathIsNotADirectory) { EXPECT_EQ(is_dir(""), 0); }

// The text is at(entry) + tail; the span covers at(entry) and span_tail bytes of tail; the
// scratch holds at(entry), its zero byte and scratch_slack bytes more.
struct SpanCase {
    const char* name;
    const char* entry;
    // A std::string, so that a tail can hold zero bytes.
    std::string tail;
    size_t span_tail;
    // Signed, because -1 makes the scratch one byte too small.
    int scratch_slack;
    int expected;
};

class IsDirSpan : public Tree, public testing::WithParamInterface<SpanCase> {};

TEST_P(IsDirSpan, TestsTheSpanUpToItsFirstZeroByte) {
    const SpanCase& c = GetParam();
    const std::string text = at(c.entry) + c.tail;
    // With "d" and tail "/f", a span_tail of 0 ends the span after d, a directory, though the text
    // goes on; a span_tail of 2 takes in d/f, a regular file.
    const size_t span_size = at(c.entry).size() + c.span_tail;
    // Exactly the scratch size, on the heap, so a sanitizer build catches a write past it.
    std::vector<char> scratch(at(c.entry).size() + 1 + c.scratch_slack);
    EXPECT_EQ(is_dir_span({text.data(), span_size}, scratch.data(), scratch.size()), c.expected);
}

// StopsAtFirstZeroByte has a span of three bytes past the entry but scratch for the entry and its
// zero byte only, so copying the whole span would overrun. In TooLongForScratch the zero byte has
// no room, and the answer is 0 although d is a directory.
INSTANTIATE_TEST_SUITE_P(Paths, IsDirSpan,
                         testing::Values(SpanCase{"EndsAtSpanLength", "d", "/f", 0, 0, 1},
                                         SpanCase{"WholeTextInSpan", "d", "/f", 2, 2, 0},
                                         SpanCase{"StopsAtFirstZeroByte", "d", "\0/f"s, 3, 0, 1},
                                         SpanCase{"LinkToDirectory", "ld", "\0"s, 1, 0, 1},
                                         SpanCase{"RegularFile", "f", "", 0, 0, 0},
                                         SpanCase{"TooLongForScratch", "d", "", 0, -1, 0}),
                         [](const testing::TestParamInfo<SpanCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(IsDirPlain, EmptySpanIsNotADirectory) {
    char scratch[1];
    EXPECT_EQ(is_dir_span({nullptr, 0}, scratch, sizeof scratch), 0);
    // The pointer leads to "/", a directory, so an answer of 1 would mean that the size of 0 was
    // ignored.
    EXPECT_EQ(is_dir_span({"/", 0}, scratch, sizeof scratch), 0);
}

}  // namespace
}  // namespace dirwake
