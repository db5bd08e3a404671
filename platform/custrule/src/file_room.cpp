/*
** The size a rule's message file rotates at (file_room.h). The room set
** aside for the file (message_reserve.h) is made from it, so a rule cannot
** take more of the share than the budget gives it, nor set aside more than
** the file system has free: on a share smaller than its limit the file is
** made as large as the share allows and written, instead of waiting for
** room that will never come.
*/
#include "file_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "engine_config.h"
#include "engine_identity.h"
#include "message_reserve.h"

namespace qarn_engine {
namespace {

/* The least a file may rotate at: the least max_file_bytes. */
constexpr int64_t kLeastLimit = 65536;

/* A size is rounded down to whole pages of the file system. */
constexpr int64_t kPage = 4096;

/* What a file's room leaves free of the share, for the other rules' files
** and their rotations: a sixty-fourth of the file system, from 64 KiB up
** to 256 MiB. */
int64_t Margin(const struct statvfs& fs) {
    const int64_t total = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
    return std::max<int64_t>(64 << 10, std::min<int64_t>(total / 64, int64_t{256} << 20));
}

}  // namespace

bool FilesWithinBudget(const QARNSettingValues& settings, std::string& why) {
    const unsigned long long budget = Settings().shareBudget;
    const int64_t most = MaxFileBytes(settings);
    const int64_t files = KeepFiles(settings) + 1;
    if (budget == 0 || static_cast<unsigned long long>(most) * files <= budget) return true;
    why = "max_file_bytes " + std::to_string(most) + " times the " + std::to_string(files) +
          " files kept (keep_files + 1) is more than the share budget " + std::to_string(budget) +
          " (--share-budget)";
    return false;
}

int64_t FileLimit(const std::string& messageFile, const QARNSettingValues& settings,
                  std::string& why) {
    why.clear();
    const int64_t most = MaxFileBytes(settings);
    int64_t limit = most;
    std::string over;
    if (!FilesWithinBudget(settings, over)) {
        limit = std::max(kLeastLimit,
                         static_cast<int64_t>(Settings().shareBudget) / (KeepFiles(settings) + 1) /
                             kPage * kPage);
        why = over + ": the message file rotates at " + std::to_string(limit) + " bytes";
    }
    const std::string share = messageFile.substr(0, messageFile.rfind('/'));
    struct statvfs fs;
    if (statvfs(share.c_str(), &fs) != 0 || fs.f_frsize == 0) return limit;
    // The blocks the file holds already are its own: setting its room aside
    // again costs nothing for them.
    struct stat st;
    int64_t own = 0;
    if (lstat(messageFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        own = std::min<int64_t>(static_cast<int64_t>(st.st_blocks) * 512,
                                qarn_reserve::ReserveBytes(limit));
    const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    const int64_t room = free + own - Margin(fs) - qarn_reserve::kPastLimit;
    if (room >= limit) return limit;
    limit = std::max(kLeastLimit, room / kPage * kPage);
    why = "the share folder " + share + " has room for " + std::to_string(limit) +
          " bytes of the message file (max_file_bytes " + std::to_string(most) +
          "): it rotates at that size";
    return limit;
}

}  // namespace qarn_engine
