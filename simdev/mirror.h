// Mirror mode of the simulated device: inotify events of the watched directories become event
// records, built here as the real device lays them out. This part only translates; the watch
// table, the inotify thread and the queue live in simdev.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dwsim {

// The inotify mask to watch a directory with when the watch asks for these event kinds.
uint32_t inotify_mask_for(uint32_t kinds);

// One inotify event whose watch is known.
struct Change {
    uint32_t mask = 0;    // IN_* bits
    uint32_t cookie = 0;  // pairs a MOVED_FROM with its MOVED_TO
    uint32_t kinds = 0;   // the event kinds the watch asked for
    std::string path;     // the watched directory joined with the event's name
};

using Block = std::vector<uint8_t>;

// Largest block the translator builds; a reader's buffer of this size takes any of them.
constexpr size_t kMaxBlock = 65536;

// Turns changes, in the order inotify gave them, into blocks of records. A MOVED_FROM is held
// until the next change shows whether it is half of a rename.
class Translator {
public:
    void add(Change&& change);
    // Whether a MOVED_FROM waits for its MOVED_TO.
    bool holding() const { return held_; }
    // Gives up waiting: the held MOVED_FROM left the watched directories.
    void settle();
    // Forgets the held change, e.g. after a reset dropped the watches it came from.
    void clear() { held_ = false; }
    // The blocks built since the last take.
    std::vector<Block> take();

private:
    void translate(const Change& change);
    void rename(const Change& from, const Change& to);
    void created(const Change& change);
    void emit(Block&& record);

    std::vector<Block> blocks_;
    Change held_change_;
    bool held_ = false;
};

}  // namespace dwsim
