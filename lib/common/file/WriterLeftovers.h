#pragma once
// What an ended process can leave of a file rewrite: the atomic writer
// (CommonFile::replaceFile) writes "." + name + WRITER_MARK + six random
// letters or digits beside its target and renames it into place, the cutter
// (CommonFile::cutFile) "." + name + CUTTER_MARK + six. A kill between the
// write and the rename leaves that file behind; the next start removes it.
// The marks are this agent's own, so that no file of an operator (a
// ".Olvu.ini.backup" kept beside the settings) is taken for a leftover.
// Files of the form an older version used (".<name>.XXXXXX") are left alone:
// they cannot be told from such files.
#include <string>
#include <vector>

namespace leftovers {

inline constexpr const char* WRITER_MARK = ".olvu-new-";
inline constexpr const char* CUTTER_MARK = ".olvu-cut-";

// True for a name the writer or the cutter gives its temporary file.
bool isWriterTempName(const std::string& name);

// Removes the writer's temporary files directly in each directory (not
// below): regular files with such a name, last changed before this call, so
// that a rewrite running now in another process keeps its file. Opened and
// removed through the directory's descriptor; symbolic links are not
// followed. Logs what it removed; never throws. The number removed.
int removeWriterTemps(const std::vector<std::string>& dirs);

}  // namespace leftovers
