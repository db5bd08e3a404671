// How large a rule's message file may grow before it rotates, given what
// the share can hold: the rule's max_file_bytes, kept within the share
// budget's part for one rule's files and within the room the share's file
// system has for it now.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_FILE_ROOM_H
#define QARN_CUSTRULE_FILE_ROOM_H

#include <qarn/custrule_settings.h>

#include <cstdint>
#include <string>

namespace qarn_engine {

// Whether a rule's files with `settings` (max_file_bytes times the
// generations kept, keep_files + 1) fit the host's share budget, if it has
// one; false with the reason.
bool FilesWithinBudget(const QARNSettingValues& settings, std::string& why);

// The size at which the message file `messageFile` of a rule with
// `settings` rotates: its max_file_bytes, or less when that does not fit
// the budget (stored before the budget was set, or the defaults under a
// small one), or when the share has less room for the file than that and
// what is set aside past it, less a margin kept for the share's other
// writers. Never below the least max_file_bytes may be. `why` says what
// made it smaller ("" when nothing did).
int64_t FileLimit(const std::string& messageFile, const QARNSettingValues& settings,
                  std::string& why);

}  // namespace qarn_engine

#endif
