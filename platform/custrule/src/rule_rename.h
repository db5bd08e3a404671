// What a rule keeps through a rename: its runtime folder (the engine's
// waiting messages, its forwarding spool, its state) and its message files
// in the share, both taken to the new name while its engine is stopped,
// and both put back when the rename does not happen. The caller holds the
// runtime lock.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_RULE_RENAME_H
#define QARN_CUSTRULE_RULE_RENAME_H

#include <qarn/custrule.h>

#include <string>
#include <utility>
#include <vector>

#include "safe_fs.h"
#include "store_paths.h"

namespace qarn_engine {

class RuleRename {
public:
    // Moves rule `from`'s folder to `to` (a folder a gone rule of that name
    // left is removed first), then its message files: FROM.log and its
    // rotated FROM.log.N become TO.log and TO.log.N, files left under the
    // new name by a gone rule set aside first as TO.log.old-TIME and
    // TO.log.old-TIME.N. The files move all or none: when the share cannot
    // be changed they stay under the old name (said on the log) and the
    // rename goes on. False when the folder could not be moved (nothing
    // changed then).
    // The moved folder is marked with the old name until the next rename,
    // so that a rename cut short can be found (RecoverCutRenames).
    bool Move(const StorePaths& paths, const std::string& from, const std::string& to);
    // Puts back what Move did, newest first.
    void Undo();

private:
    bool MoveFiles();
    void UndoFiles();

    StorePaths paths_;
    std::string from_, to_;
    bool folderMoved_ = false;
    qarn_fs::Fd share_;
    std::vector<std::pair<std::string, std::string>> filesMoved_;  // (old name, new name)
};

// Puts back the renames a process was cut short in (the folder and files
// moved, the store never written): a folder of a name no rule in `stored`
// holds, marked with the name of a stored rule that has no folder, goes
// back to that rule with its message files, its engine stopped first.
void RecoverCutRenames(const StorePaths& paths, const std::vector<_CUSTOMIZED_RULE_tag>& stored);

}  // namespace qarn_engine

#endif
