#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "device.h"

using namespace std::string_literals;

namespace dirwake {
namespace {

// The walker takes a record as two-path when its idCode shares a bit with 0xE0: 0x20 does, 0x01
// does not.
constexpr uint32_t kSinglePathCode = 0x01;
constexpr uint32_t kTwoPathCode = 0x20;
// Offset of the first slot, and so also the size of the fixed part of a two-path record. The
// second slot has no fixed offset: it starts where the first one ends.
constexpr size_t kSlots = offsetof(T_WKE_FILES, szpFiles);

// One record under construction: `size` bytes of filler (so a view at a wrong offset shows),
// with nbSize, idProc and idCode set.
class Record {
public:
    // The fields go through set, so a size too small to hold them throws instead of writing out of
    // bounds. nbSize is 16 bits wide, so only sizes up to 65535 are stored unchanged.
    Record(size_t size, uint32_t idProc, uint32_t idCode) : bytes_(size, '#') {
        set<uint16_t>(offsetof(T_WKE_HEADER, nbSize), static_cast<uint16_t>(size));
        set<uint32_t>(offsetof(T_WKE_HEADER, idProc), idProc);
        set<uint32_t>(offsetof(T_WKE_HEADER, idCode), idCode);
    }

    // Callers name T explicitly because it decides how many bytes are written: a plain 48 would
    // deduce int and overwrite the three bytes after a one-byte field.
    template <typename T>
    Record& set(size_t offset, T value) {
        check_room(offset, sizeof value);
        // Copied bytewise because the offset within the string need not be aligned for T.
        std::memcpy(&bytes_[offset], &value, sizeof value);
        return *this;
    }

    // Replaces exactly as many bytes as it writes, so the record keeps its length and later
    // offsets stay put. Zero bytes inside the text are copied like others.
    Record& text(size_t offset, const std::string& text) {
        check_room(offset, text.size());
        bytes_.replace(offset, text.size(), text);
        return *this;
    }

    // Cuts the record's bytes short without touching its nbSize.
    Record& truncate(size_t size) {
        bytes_.resize(size);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }

private:
    // A field may end exactly at the record's end. The limit is the current byte count, not
    // nbSize, so it follows truncate and ignores an nbSize that was overwritten.
    void check_room(size_t offset, size_t size) const {
        if (offset + size > bytes_.size()) throw std::out_of_range("field past the record");
    }

    std::string bytes_;
};

Record single_path(uint32_t idProc, size_t size, uint8_t nbOffset, const std::string& path) {
    Record record(size, idProc, kSinglePathCode);
    record.set<uint8_t>(offsetof(T_WKE_HEADER, nbOffset), nbOffset)
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbPath), static_cast<uint16_t>(path.size()));
    // A path that does not fit is left out rather than throwing, while nbPath still states its
    // length. An empty path at nbOffset == size passes, as a 48-byte record with nbOffset 48 does.
    if (nbOffset + path.size() <= size) record.text(nbOffset, path);
    return record;
}

// Fields a two-path record must not consult are set to values that would drop it if read.
Record two_path(uint32_t idProc, const std::string& slot1, const std::string& slot2) {
    // The four extra bytes stay '#' filler behind the second slot, so a path that runs past its
    // slot shows them: "/newer" would come back as "/newer####".
    Record record(kSlots + slot1.size() + slot2.size() + 4, idProc, kTwoPathCode);
    return record.set<uint8_t>(offsetof(T_WKE_HEADER, nbOffset), 0xFF)
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbPath), 0xFFFF)
        .set<uint16_t>(offsetof(T_WKE_FILES, nbPath2), 0xFFFF)
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbTake), static_cast<uint16_t>(slot1.size()))
        .set<uint16_t>(offsetof(T_WKE_FILES, nbTake2), static_cast<uint16_t>(slot2.size()))
        .text(kSlots, slot1 + slot2);
}

// Joins the bytes as they are, without padding or a look at nbSize. A truncated record or one with
// a false nbSize therefore makes the block disagree with its own sizes, which the Malformed cases
// rely on.
std::string block_of(std::initializer_list<Record> records) {
    std::string block;
    for (const Record& record : records) block += record.bytes();
    return block;
}

struct Seen {
    uint16_t nbSize;
    uint32_t idProc;
    uint32_t idCode;
    uint8_t mFlag;
    uint32_t flag_word;
    bool two_paths;
    std::string path;
    std::string prev_path;
    ptrdiff_t path_at;  // where the current path begins in the block
};

// Walks a heap copy of exactly the block's size, so a sanitizer build catches a read past it.
std::vector<Seen> walk(const std::string& block, bool* completed = nullptr) {
    const std::vector<char> bytes(block.begin(), block.end());
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    std::vector<Seen> seen;
    const bool done = walk_block(begin, bytes.size(), [&](const EventView& view) {
        EXPECT_TRUE(view.path.data >= begin && view.path.data + view.path.size <= end);
        if (view.prev_path.size != 0) {
            EXPECT_TRUE(view.prev_path.data >= begin &&
                        view.prev_path.data + view.prev_path.size <= end);
        }
        seen.push_back({view.nbSize, view.idProc, view.idCode, view.mFlag, view.flag_word,
                        view.two_paths, std::string(view.path.data, view.path.size),
                        std::string(view.prev_path.data, view.prev_path.size),
                        view.path.data - begin});
        return true;
    });
    if (completed != nullptr) *completed = done;
    return seen;
}

std::vector<uint32_t> ids_of(const std::vector<Seen>& seen) {
    std::vector<uint32_t> ids;
    for (const Seen& record : seen) ids.push_back(record.idProc);
    return ids;
}

TEST(WalkBlock, NextRecordBeginsNbSizeBytesLater) {
    const std::string block = block_of({single_path(1, 60, 48, "/a"), single_path(2, 61, 48, "/bb"),
                                        single_path(3, 56, 48, "/ccc")});
    ASSERT_EQ(block.size(), 177u);
    const std::vector<Seen> seen = walk(block);
    ASSERT_EQ(seen.size(), 3u);
    const struct {
        uint16_t nbSize;
        uint32_t idProc;
        ptrdiff_t path_at;
        const char* path;
    } expected[] = {{60, 1, 0 + 48, "/a"}, {61, 2, 60 + 48, "/bb"}, {56, 3, 121 + 48, "/ccc"}};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].nbSize, expected[i].nbSize);
        EXPECT_EQ(seen[i].idProc, expected[i].idProc);
        EXPECT_EQ(seen[i].idCode, kSinglePathCode);
        EXPECT_FALSE(seen[i].two_paths);
        EXPECT_EQ(seen[i].path_at, expected[i].path_at);
        EXPECT_EQ(seen[i].path, expected[i].path);
        EXPECT_EQ(seen[i].prev_path, "");
    }
}

TEST(WalkBlock, CallbackStopsTheWalk) {
    const std::string block = block_of(
        {single_path(1, 52, 48, "a"), single_path(2, 52, 48, "b"), single_path(3, 52, 48, "c")});
    const std::vector<char> bytes(block.begin(), block.end());
    for (size_t stop_after = 1; stop_after <= 3; ++stop_after) {
        size_t calls = 0;
        const bool completed = walk_block(bytes.data(), bytes.size(),
                                          [&](const EventView&) { return ++calls < stop_after; });
        EXPECT_FALSE(completed) << stop_after;
        EXPECT_EQ(calls, stop_after);
    }
    bool completed = false;
    EXPECT_EQ(walk(block, &completed).size(), 3u);
    EXPECT_TRUE(completed);
}

struct SlotCase {
    // Becomes part of the generated test name, so it must be unique within the suite and made of
    // letters and digits.
    const char* name;
    std::string slot1;
    std::string slot2;
    std::string prev_path;
    std::string path;
};

class TwoPathSlots : public testing::TestWithParam<SlotCase> {};

TEST_P(TwoPathSlots, PathsAreSlotsCutAtTheirFirstZeroByte) {
    const SlotCase& c = GetParam();
    const std::vector<Seen> seen = walk(two_path(7, c.slot1, c.slot2).bytes());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].two_paths);
    EXPECT_EQ(seen[0].prev_path, c.prev_path);
    EXPECT_EQ(seen[0].path, c.path);
    // The second slot begins after the whole first slot, padding included: "/old" with three zero
    // bytes fills 7 bytes, so the path is at kSlots + 7 and not at kSlots + 4.
    EXPECT_EQ(seen[0].path_at, static_cast<ptrdiff_t>(kSlots + c.slot1.size()));
}

// Literals with embedded zeros need the s suffix; without it the conversion to std::string would
// stop at the first zero and the bytes behind it would never reach the record.
INSTANTIATE_TEST_SUITE_P(
    WalkBlock, TwoPathSlots,
    testing::Values(SlotCase{"ZeroPadded", "/old\0\0\0"s, "/new\0\0"s, "/old", "/new"},
                    SlotCase{"NoZeroByteGivesWholeSlot", "/old", "/newer", "/old", "/newer"},
                    SlotCase{"BytesAfterZeroIgnored", "/a\0/b"s, "/c\0/d"s, "/a", "/c"},
                    SlotCase{"LeadingZeroGivesEmpty", "\0/old"s, "\0/new"s, "", ""},
                    SlotCase{"EmptySecondSlot", "/old\0"s, "", "/old", ""},
                    SlotCase{"EmptyFirstSlot", "", "/new", "", "/new"}),
    [](const testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

// A record that reads as "single" through its single-path fields and as "two" / "prev"
// through its slots, so the path shows which way idCode classified it.
class PathKind : public testing::TestWithParam<std::pair<uint32_t, bool>> {};

TEST_P(PathKind, IdCodeBitsE0MeanTwoPaths) {
    Record record = two_path(1, "prev\0"s, "two\0"s);
    // Replaces the unusable nbOffset and nbPath from two_path with valid ones, so a wrongly
    // classified record arrives with the wrong path instead of being dropped.
    record.set<uint32_t>(offsetof(T_WKE_HEADER, idCode), GetParam().first)
        .set<uint8_t>(offsetof(T_WKE_HEADER, nbOffset), 48)
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbPath), 6)
        .text(48, "single");
    const std::vector<Seen> seen = walk(record.bytes());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].two_paths, GetParam().second);
    EXPECT_EQ(seen[0].path, GetParam().second ? "two" : "single");
    EXPECT_EQ(seen[0].prev_path, GetParam().second ? "prev" : "");
}

INSTANTIATE_TEST_SUITE_P(WalkBlock, PathKind,
                         testing::Values(std::make_pair(0x20u, true), std::make_pair(0x40u, true),
                                         std::make_pair(0x80u, true), std::make_pair(0xE0u, true),
                                         std::make_pair(0x121u, true), std::make_pair(0x1Fu, false),
                                         std::make_pair(0x100u, false), std::make_pair(0u, false)));

struct SingleCase {
    const char* name;
    size_t size;
    uint8_t nbOffset;
    std::string path;
};

class SinglePath : public testing::TestWithParam<SingleCase> {};

TEST_P(SinglePath, PathIsNbPathBytesAtNbOffset) {
    const SingleCase& c = GetParam();
    const std::vector<Seen> seen = walk(single_path(1, c.size, c.nbOffset, c.path).bytes());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].two_paths);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].path_at, c.nbOffset);
    EXPECT_EQ(seen[0].prev_path, "");
}

INSTANTIATE_TEST_SUITE_P(WalkBlock, SinglePath,
                         testing::Values(SingleCase{"FileLayout", 56, 48, "/a/b"},
                                         SingleCase{"OpenLayout", 64, 56, "/open"},
                                         SingleCase{"AtTwoPathSlotOffset", 96, 84, "/x/y"},
                                         SingleCase{"InsideHeader", 48, 16, "/hdr"},
                                         SingleCase{"EmbeddedZerosKept", 60, 52, "a\0b\0"s},
                                         SingleCase{"EndsAtNbSize", 53, 48, "/edge"},
                                         SingleCase{"Empty", 48, 48, ""}),
                         [](const testing::TestParamInfo<SingleCase>& info) {
                             return std::string(info.param.name);
                         });

struct FlagCase {
    const char* name;
    Record record;
    uint32_t word;  // the whole word at 48, of which mFlag is the low byte
};

class FlagWord : public testing::TestWithParam<FlagCase> {};

// The record is followed by another one, whose first bytes a read past nbSize would take.
TEST_P(FlagWord, IsTheWordAt48WhenInsideTheRecordAndMFlagItsLowByte) {
    const FlagCase& c = GetParam();
    const std::vector<Seen> seen = walk(block_of({c.record, single_path(2, 60, 48, "/next")}));
    ASSERT_EQ(ids_of(seen), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(seen[0].flag_word, c.word);
    EXPECT_EQ(seen[0].mFlag, c.word & 0xFF);
}

// Writes as much of the word 0x12345678 at offset 48 as the record holds.
Record with_word(Record record) {
    // Four different bytes, so the result tells which one was read. On a little-endian machine the
    // low byte 0x78 is stored first, at offset 48.
    const uint32_t word = 0x12345678;
    const std::string bytes(reinterpret_cast<const char*>(&word), sizeof word);
    // Needs a record of at least 48 bytes, otherwise the subtraction wraps. A 51-byte record has
    // room for 3 bytes, and substr then cuts the word to those; with more room it yields all four.
    const size_t room = record.bytes().size() - 48;
    return record.text(48, bytes.substr(0, room));
}

INSTANTIATE_TEST_SUITE_P(
    WalkBlock, FlagWord,
    testing::Values(FlagCase{"HeaderOnly", single_path(1, 48, 48, ""), 0},
                    FlagCase{"ThreeBytesOfWord", with_word(single_path(1, 51, 48, "")), 0},
                    FlagCase{"WordJustFits", with_word(single_path(1, 52, 48, "")), 0x12345678},
                    FlagCase{"OpenLayout", with_word(single_path(1, 56, 56, "")), 0x12345678},
                    FlagCase{"TwoPath", with_word(two_path(1, "/a", "/b")), 0x12345678}),
    [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    std::string block;
    // The idProc values expected from the callback, in block order.
    std::vector<uint32_t> handed;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, WalkEndsOrDropsWithoutReadingPastTheBlock) {
    bool completed = false;
    EXPECT_EQ(ids_of(walk(GetParam().block, &completed)), GetParam().handed);
    // Ending early on a bad size and dropping a record both count as completed; among these tests,
    // false results only from a callback that refuses.
    EXPECT_TRUE(completed);
}

Record good(uint32_t idProc) { return single_path(idProc, 60, 48, "/good"); }

// Changes only the stored size. The record keeps its real bytes, so the one after it no longer
// starts where nbSize says.
Record sized(Record record, uint16_t nbSize) {
    return record.set<uint16_t>(offsetof(T_WKE_HEADER, nbSize), nbSize);
}

Record single_lengths(uint32_t idProc, uint8_t nbOffset, uint16_t nbPath) {
    return single_path(idProc, 60, 48, "")
        .set<uint8_t>(offsetof(T_WKE_HEADER, nbOffset), nbOffset)
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbPath), nbPath);
}

Record two_lengths(uint32_t idProc, uint16_t nbTake, uint16_t nbTake2) {
    return two_path(idProc, "/a", "/b")
        .set<uint16_t>(offsetof(T_WKE_HEADER, nbTake), nbTake)
        .set<uint16_t>(offsetof(T_WKE_FILES, nbTake2), nbTake2);
}

INSTANTIATE_TEST_SUITE_P(
    WalkBlock, Malformed,
    testing::Values(
        MalformedCase{"NbSizeZeroFirst", block_of({sized(good(1), 0), good(2)}), {}},
        MalformedCase{"NbSizeZeroEnds", block_of({good(1), sized(good(2), 0), good(3)}), {1}},
        MalformedCase{"NbSizeBelowHeader", block_of({good(1), sized(good(2), 47), good(3)}), {1}},
        MalformedCase{"TruncatedHeader", block_of({good(1), good(2).truncate(20)}), {1}},
        MalformedCase{"HeaderOnlyJustShort", block_of({good(1), good(2).truncate(47)}), {1}},
        MalformedCase{"RecordPastEndByOne", block_of({good(1), good(2).truncate(59)}), {1}},
        MalformedCase{"RecordFarPastEnd", block_of({good(1), sized(good(2), 0xFFFF)}), {1}},
        MalformedCase{"SinglePathPastNbSize",
                      block_of({good(1), single_lengths(2, 48, 13), good(3)}),
                      {1, 3}},
        MalformedCase{"NbOffsetPastNbSize",
                      block_of({good(1), single_lengths(2, 0xFF, 0), good(3)}),
                      {1, 3}},
        MalformedCase{"SingleLengthsWouldWrap16Bits",
                      block_of({good(1), single_lengths(2, 1, 0xFFFF), good(3)}),
                      {1, 3}},
        MalformedCase{"SecondSlotPastNbSize",
                      block_of({good(1), two_lengths(2, 2, 7), good(3)}),
                      {1, 3}},
        MalformedCase{"FirstSlotPastNbSize",
                      block_of({good(1), two_lengths(2, 7, 2), good(3)}),
                      {1, 3}},
        MalformedCase{"SlotLengthsWouldWrap16Bits",
                      block_of({good(1), two_lengths(2, 0xFFFF, 0xFFFF), good(3)}),
                      {1, 3}},
        // nbTake2 lies past such a record (and here past the block): it must not be read.
        MalformedCase{"TwoPathShorterThanSlots",
                      block_of({good(1), good(2), Record(60, 3, kTwoPathCode)}),
                      {1, 2}},
        MalformedCase{"DroppedLast", block_of({good(1), single_lengths(2, 48, 13)}), {1}}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dirwake
