/*
 * Checks that the answers BlockStats gives for a block of event records match a separate stat of
 * every record's path. The tests build blocks with record(), joined end to end, over a temporary
 * directory that holds only a subdirectory d. answers() runs stat_block and then reads the results
 * back by record number, while one_stat_each() walks the same block to get the expected values.
 * The BlockStats object keeps its last results, so a test can query it further after answers()
 * returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_stats.h"

using namespace std::string_literals;

namespace dirwake {
namespace {

constexpr size_t kPathAt = 56;

// A single-path record of `code` on `path` (its bytes whole, zero bytes included), with the
// open flags `flag` in the word at 48.
std::string record(uint32_t code, const std::string& path, uint32_t flag = 1) {
    // Rounds the record up to a multiple of 8 with at least one zero byte after the path: 7 path
    // bytes give 64 in all, 8 give 72. Starting from zeros also leaves every field not put below
    // at 0.
    std::string bytes((kPathAt + path.size() + 8) & ~size_t(7), '\0');
    auto put = [&bytes](size_t at, const void* value, size_t size) {
        std::memcpy(&bytes[at], value, size);
    };
    const uint16_t size = static_cast<uint16_t>(bytes.size());
    const uint8_t offset = kPathAt;
    const uint16_t length = static_cast<uint16_t>(path.size());
    put(offsetof(T_WKE_HEADER, nbSize), &size, sizeof size);
    put(offsetof(T_WKE_HEADER, nbOffset), &offset, sizeof offset);
    put(offsetof(T_WKE_HEADER, idCode), &code, sizeof code);
    // The length counts the path bytes alone, without the padding but with any zero byte inside
    // the path.
    put(offsetof(T_WKE_HEADER, nbPath), &length, sizeof length);
    put(offsetof(T_WKE_HEADER, ryulArg), &flag, sizeof flag);
    put(kPathAt, path.data(), path.size());
    return bytes;
}

class BlockStatsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
        std::string templ = testing::TempDir() + "dirwake_block_stats_XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        root_ = templ;
        ASSERT_EQ(mkdir((root_ + "/d").c_str(), 0700), 0);
    }
    void TearDown() override {
        // rmdir removes only empty directories, so a test that creates files must remove them
        // itself.
        rmdir((root_ + "/d").c_str());
        rmdir(root_.c_str());
    }

    // What a stat of each record's path says now, one stat per record.
    std::vector<PathStat> one_stat_each(const std::string& block) {
        std::vector<PathStat> answers;
        walk_block(block.data(), block.size(), [&](const EventView& view) {
            // A path that can't be stated counts as kNotDirectory here, so kAsk never appears
            // among the expected answers.
            answers.push_back(is_dir_span(view.path, scratch_.data(), scratch_.size())
                                  ? PathStat::kDirectory
                                  : PathStat::kNotDirectory);
            return true;
        });
        return answers;
    }

    // count only sets how many answers are read back; first and run choose the records that
    // stat_block handles.
    std::vector<PathStat> answers(const std::string& block, size_t count, StatPolicy policy,
                                  size_t first = 0, size_t run = kMaxBlockRecords) {
        stats_->stat_block(block.data(), block.size(), policy, scratch_.data(), first, run);
        std::vector<PathStat> out;
        for (size_t i = 0; i < count; ++i) out.push_back(stats_->answer(i));
        return out;
    }

    std::string root_;
    std::vector<char> scratch_ = std::vector<char>(kPathScratchSize);
    std::unique_ptr<BlockStats> stats_ = std::make_unique<BlockStats>();
};

TEST_F(BlockStatsTest, PathsNamedAgainGetTheAnswerOfTheirFirstStat) {
    // Repeated paths, a path that a zero byte cuts to the directory's, an empty one, a missing
    // one, and the directory's path with a trailing slash (another path to stat).
    const std::string dir = root_ + "/d";
    // The s suffix keeps the bytes after the zero, which a plain literal would lose. Nothing
    // creates root_/f, so it is the missing path.
    const std::vector<std::string> paths = {dir, root_ + "/f", dir,       dir + "\0tail"s,
                                            "",  root_ + "/f", dir + "/", dir};
    std::string block;
    for (const std::string& path : paths) block += record(kWkWrite, path);
    EXPECT_EQ(answers(block, paths.size(), {false}), one_stat_each(block));
    EXPECT_EQ(stats_->answer(paths.size()), PathStat::kAsk);  // past the block
}

TEST_F(BlockStatsTest, ThePolicyLeavesReadOnlyOpensAndClosesToTheirRecords) {
    const std::string dir = root_ + "/d";
    // The records are an open with flags 0, an open with flags 2, a close and a write. Under
    // {true} only the first and third stay kAsk: the write is answered although its flags are 0
    // too.
    const std::string block = record(kWkOpen, dir, 0) + record(kWkOpen, dir, 2) +
                              record(kWkClose, dir, 0) + record(kWkWrite, dir, 0);
    using S = PathStat;
    EXPECT_EQ(answers(block, 4, {true}),
              (std::vector<S>{S::kAsk, S::kDirectory, S::kAsk, S::kDirectory}));
    // The same object is used again, so this also shows that the kAsk answers of the call before
    // are replaced.
    EXPECT_EQ(answers(block, 4, {false}), std::vector<S>(4, S::kDirectory));
}

TEST_F(BlockStatsTest, ARunOfRecordsIsStatedAloneAndAnsweredByNumber) {
    const std::string dir = root_ + "/d";
    std::string block;
    // Odd records name the directory and even ones the missing path, so neighbours differ and an
    // answer shifted by one record would show.
    for (int i = 0; i < 5; ++i) block += record(kWkWrite, i % 2 ? dir : root_ + "/f");
    const std::vector<PathStat> all = one_stat_each(block);
    // The run is records 1 to 3, and their answers keep their numbers in the block: answer(1)
    // belongs to record 1, not to the second record of the run.
    const std::vector<PathStat> run = answers(block, 5, {false}, 1, 3);
    EXPECT_EQ(std::vector<PathStat>(run.begin() + 1, run.begin() + 4),
              std::vector<PathStat>(all.begin() + 1, all.begin() + 4));
    EXPECT_EQ(stats_->answer(4), PathStat::kAsk);  // after the run
}

}  // namespace
}  // namespace dirwake
