// The one rollback of a commit, and its finish: what settles the names of a commit that did not
// end, either way. The process whose export failed rolls its own commit back; recovery settles
// a record a crash left the way the record is marked (commit.h). Not for other callers.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/export/commit.h"
#include "core/export/export.h"

namespace core::export_::detail {

// What a name holds compared with an entry: nothing, the commit's new file, the previous file the
// commit moved aside, or something else.
enum class Holds { Nothing, Fresh, Original, Other };
Holds holds(const CommitEntry& e, const std::string& path, int version);

// For a record without a mark (of a format before the fourth): whether the commit had passed its
// point of no return, read from what the names hold now. Never when a new file is still at its
// temporary name, which proves the commit had not reached its end.
bool passed_return_unmarked(const CommitRecord& record);

// Settles every name of `record` forward (the new files stay, their backups go) or back (each name
// gets its previous file again). Either way a file the user changed or removed since is left as
// the user left it; every backup that can't be removed as surely the previous file alone is
// kept, and everything kept, left or moved aside is said in `notes`. Nothing is removed for its
// name alone, and a final name a first-format record knows by identity alone is moved aside,
// never removed. The new files' temporary copies go last, so that a rollback killed part way
// still shows the next one that the commit never reached its end. Fails with Write naming the
// first name that could not be given its file; the others are settled all the same.
Result<void, ExportError> settle(const CommitRecord& record, std::vector<std::string>& notes, bool forward);

}  // namespace core::export_::detail
