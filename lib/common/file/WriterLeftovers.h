#pragma once
// What an ended process can leave of a file rewrite: the atomic writer
// (CommonFile::replaceFile) writes "." + name + ".XXXXXX" beside its target
// and renames it into place, the cutter (CommonFile::cutFile)
// "." + name + ".cutXXXXXX". A kill between the write and the rename leaves
// that file behind; the next start removes it.
#include <string>
#include <vector>

namespace leftovers {

// True for a name the writer or the cutter gives its temporary file.
bool isWriterTempName(const std::string& name);

// Removes the writer's temporary files directly in each directory (not
// below): regular files with such a name, last changed before this call, so
// that a rewrite running now in another process keeps its file. Opened and
// removed through the directory's descriptor; symbolic links are not
// followed. Logs what it removed; never throws. The number removed.
int removeWriterTemps(const std::vector<std::string>& dirs);

}  // namespace leftovers
