// Room for a rule's message file, set aside before the engine writes.
//
// The engine's file output drops a message the disk refuses (a full file
// system) instead of keeping it, but keeps every message while the file
// cannot be opened. So a message file is given its blocks ahead, up to its
// size limit and a little past it, when it is made (the library at a
// start, the rotation program at each rotation); writes into blocks set
// aside never fail for want of space. When there is no room for the next
// file, it is made "held": empty and of mode 0, which the engine's user
// cannot open, so the messages wait in the rule's queue until room is
// made and the file is opened to the engine again.
//
// Used by the rule library and by qarn-rotate alike.
#ifndef QARN_CUSTRULE_MESSAGE_RESERVE_H
#define QARN_CUSTRULE_MESSAGE_RESERVE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qarn_reserve {

// What is set aside past a file's limit: the engine asks for rotation one
// 4 KiB buffer below the limit, so a file ends at most one message past
// it; this covers a message of up to 8 KiB there. (A longer one that
// crosses the limit writes its rest into blocks not set aside.) Nothing is
// given back at rotation: a rotated file keeps at most this much, and one
// buffer, past its end, and punching it out cost a tenth of the rate.
constexpr int64_t kPastLimit = 8 << 10;

// The blocks a message file of at most `maxFileBytes` is given.
constexpr int64_t ReserveBytes(int64_t maxFileBytes) {
    return maxFileBytes + kPastLimit;
}

// Sets `bytes` of blocks aside for the open file `fd` from its start,
// without changing its size: 0, or the error (ENOSPC or EDQUOT when there
// is no room; EOPNOTSUPP where the file system cannot, when writes take
// their chances as before).
inline int Reserve(int fd, int64_t bytes) {
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
}

// Whether `st` is a held message file.
inline bool Held(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && st.st_size == 0;
}

inline bool NoRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

}  // namespace qarn_reserve

#endif
