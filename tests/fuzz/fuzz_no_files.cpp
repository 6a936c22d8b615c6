// The fuzz targets read texts and write no file: the file writer that the
// INI writer links against stands here as a refusal, so that the target
// needs none of the file and logging code.
#include <stdexcept>

#include "lib/common/file/CommonFile.h"

void CommonFile::replaceFile(const std::string&, const std::string&, unsigned, bool) {
    throw std::runtime_error("fuzz targets write no file");
}
