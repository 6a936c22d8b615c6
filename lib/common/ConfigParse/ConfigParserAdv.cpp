/*
 * Keeps INI data as an ordered list of sections plus a separate DEFAULT section, and converts text
 * to that table and back. read() loads a file and passes its text to readString(), which parses
 * into temporary structures and merges them once all lines have been accepted. get() finds the
 * stored text through lookup(), which falls back to the defaults, and interpolate() then expands
 * its references. set(), addSection() and the remove methods change the table in memory; the disk
 * is touched when write() puts out the text of toString().
 */
#include "lib/common/ConfigParse/ConfigParserAdv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "lib/common/file/CommonFile.h"
#include "lib/common/text/StrUtil.h"

namespace {

// Ends references that lead back to themselves: with a=%(a)s, get() starts at depth 1 and the
// nested call at depth 11 throws instead of exhausting the stack.
constexpr int MAX_INTERPOLATION_DEPTH = 10;

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

// "%(name)s" at the start of `s`: the name and the length of the reference.
bool matchReference(const std::string& s, size_t at, std::string& name, size_t& len) {
    if (s.compare(at, 2, "%(") != 0) return false;
    // For "%(dir)s" at position 0 the ")" is at 5, so the name is the 3 characters from position 2
    // and the length is 5 + 2 - 0 = 7. An empty name, as in "%()s", is no reference. On false,
    // name and len are left untouched.
    size_t close = s.find(')', at + 2);
    if (close == std::string::npos || close == at + 2) return false;
    if (close + 1 >= s.size() || s[close + 1] != 's') return false;
    name = s.substr(at + 2, close - at - 2);
    len = close + 2 - at;
    return true;
}

std::string parserErrnoText(int err) { return std::strerror(err); }

}  // namespace

ConfigParserAdv::ConfigParserAdv(bool keepKeyCase) : keepKeyCase_(keepKeyCase) {
    defaults_.name = DEFAULT_SECTION;
}

// Keys pass through here before they are stored or compared; findEntry() and lookup() expect a key
// already converted. Section names are not converted.
std::string ConfigParserAdv::optionxform(const std::string& key) const {
    return keepKeyCase_ ? key : text::lower(key);
}

// The result points into sections_, so adding or removing a section can invalidate it. DEFAULT is
// never stored in sections_, which is why set() and removeOption() test for that name before they
// search.
ConfigParserAdv::Section* ConfigParserAdv::findSection(const std::string& name) {
    for (auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const ConfigParserAdv::Section* ConfigParserAdv::findSection(const std::string& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const ConfigParserAdv::Entry* ConfigParserAdv::findEntry(const Section& s, const std::string& key) {
    for (const auto& e : s.entries)
        if (e.key == key) return &e;
    return nullptr;
}

bool ConfigParserAdv::read(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is an ordinary answer for the caller, as is a path that runs through
        // something that is not a directory. Other failures, such as a lack of permission, throw.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw ConfigParserError("Cannot read " + path + ": " + parserErrnoText(errno));
    }
    // On Linux a directory can be opened as a stream and fails only when read, so it is refused
    // before the open.
    if (S_ISDIR(st.st_mode)) throw ConfigParserError("Cannot read " + path + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigParserError("Cannot read " + path + ": " + parserErrnoText(errno));
    std::ostringstream buf;
    // An empty file inserts nothing and sets failbit on buf. That does no harm: str() is empty,
    // readString() adds nothing and read() returns true.
    buf << in.rdbuf();
    if (in.bad()) throw ConfigParserError("Cannot read " + path);
    readString(buf.str(), path);
    return true;
}

void ConfigParserAdv::readString(const std::string& content, const std::string& source) {
    // Parse into a fresh table first, so that a file that cannot be read
    // leaves the parser as it was.
    struct TmpEntry {
        std::string key;
        std::vector<std::string> lines;
    };
    struct TmpSection {
        std::string name;
        bool isDefault = false;
        std::vector<TmpEntry> entries;
    };
    std::vector<TmpSection> parsed;
    std::set<std::string> sectionsSeen;
    // Holds section and converted key together: two sections may share a key, but with lower-case
    // keys "Port" and "port" in one section are duplicates.
    std::set<std::pair<std::string, std::string>> keysSeen;
    long cur = -1;     // index into parsed
    long curOpt = -1;  // index into parsed[cur].entries
    size_t indentLevel = 0;

    auto fail = [&](const std::string& what, size_t lineno, const std::string& line) {
        throw ConfigParserError(what + " [file: " + source + ", line: " + std::to_string(lineno) +
                                "] " + inQuotes(line));
    };

    const std::vector<std::string> lines = text::splitLines(content);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t lineno = i + 1;
        const std::string stripped = text::strip(line);
        // Decided before the continuation test, so a comment inside a continued value neither ends
        // the value nor becomes part of it, and indentLevel stays as it was.
        const bool isComment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
        if (stripped.empty() || isComment) {
            // An empty line may belong to a value that continues below it.
            if (!isComment && cur >= 0 && curOpt >= 0)
                parsed[static_cast<size_t>(cur)].entries[static_cast<size_t>(curOpt)].lines.push_back("");
            continue;
        }
        size_t indent = 0;
        while (indent < line.size() && text::isSpace(line[indent])) ++indent;
        // Measured against the key line, not the line just above: below a key at indent 2, lines
        // at indent 4 and then 3 both continue its value. Such a line is value text even if it
        // looks like "[x]" or "a=b". A tab counts as one character.
        if (cur >= 0 && curOpt >= 0 && indent > indentLevel) {
            parsed[static_cast<size_t>(cur)].entries[static_cast<size_t>(curOpt)].lines.push_back(stripped);
            continue;
        }
        indentLevel = indent;

        // The last "]" ends the name and text after it is ignored: "[net] x" has close = 4 and
        // gives "net". "[]" has close = 1, so it is no header and falls through to the key rules.
        const size_t close = stripped.rfind(']');
        if (stripped[0] == '[' && close != std::string::npos && close >= 2) {
            const std::string name = stripped.substr(1, close - 1);
            if (sectionsSeen.count(name)) fail("Section " + inQuotes(name) + " already exists", lineno, line);
            sectionsSeen.insert(name);
            parsed.push_back(TmpSection{name, name == DEFAULT_SECTION, {}});
            cur = static_cast<long>(parsed.size()) - 1;
            // Without a current key, an indented first line below the header is read as a key line
            // and not as a continuation.
            curOpt = -1;
            continue;
        }
        if (cur < 0) fail("File contains no section headers.", lineno, line);

        // The first separator wins: "a:b=c" gives the key "a" and the value "b=c".
        const size_t sep = stripped.find_first_of("=:");
        if (sep == std::string::npos) fail("Source contains parsing errors", lineno, line);
        const std::string option = text::rstrip(stripped.substr(0, sep));
        if (option.empty()) fail("Source contains parsing errors", lineno, line);
        const std::string key = optionxform(option);
        TmpSection& sect = parsed[static_cast<size_t>(cur)];
        if (!keysSeen.insert({sect.name, key}).second)
            fail("Option " + inQuotes(key) + " in section " + inQuotes(sect.name) + " already exists", lineno,
                 line);
        sect.entries.push_back(TmpEntry{key, {text::strip(stripped.substr(sep + 1))}});
        curOpt = static_cast<long>(sect.entries.size()) - 1;
    }

    // Join continued values and merge into the table.
    for (auto& ts : parsed) {
        // The table changes only from here on, after the last point where a parse error can be
        // raised. The pointer is found anew for each parsed section because push_back may move the
        // elements of sections_.
        Section* target = nullptr;
        if (ts.isDefault) {
            target = &defaults_;
        } else {
            target = findSection(ts.name);
            if (!target) {
                sections_.push_back(Section{ts.name, {}});
                target = &sections_.back();
            }
        }
        for (auto& te : ts.entries) {
            // The collected lines "a", "", "b", "" become "a", an empty line and "b": the trim
            // drops what is empty at the end but keeps the gap in the middle.
            std::string value = text::rstrip(text::join(te.lines, "\n"));
            bool replaced = false;
            for (auto& e : target->entries) {
                if (e.key == te.key) {
                    // A key already known from an earlier read keeps its position and takes the
                    // new value, so the file read last wins.
                    e.value = value;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) target->entries.push_back(Entry{te.key, std::move(value)});
        }
    }
}

std::vector<std::string> ConfigParserAdv::sections() const {
    std::vector<std::string> out;
    for (const auto& s : sections_) out.push_back(s.name);
    return out;
}

bool ConfigParserAdv::hasSection(const std::string& section) const { return findSection(section) != nullptr; }

std::vector<std::string> ConfigParserAdv::options(const std::string& section) const {
    std::vector<std::string> out;
    const Section* s = findSection(section);
    if (!s) return out;
    for (const auto& e : s->entries) out.push_back(e.key);
    // A default that the section overrides was listed above as the section's own key and must not
    // appear twice.
    for (const auto& e : defaults_.entries)
        if (!findEntry(*s, e.key)) out.push_back(e.key);
    return out;
}

// The result points into the table and holds only until the table is changed. The section must
// exist even for a key that DEFAULT supplies, and the name "DEFAULT" itself finds nothing here.
const std::string* ConfigParserAdv::lookup(const std::string& section, const std::string& key) const {
    const Section* s = findSection(section);
    if (!s) return nullptr;
    if (const Entry* e = findEntry(*s, key)) return &e->value;
    if (const Entry* e = findEntry(defaults_, key)) return &e->value;
    return nullptr;
}

bool ConfigParserAdv::hasOption(const std::string& section, const std::string& key) const {
    return lookup(section, optionxform(key)) != nullptr;
}

std::optional<std::string> ConfigParserAdv::get(const std::string& section, const std::string& key,
                                                bool raw) const {
    const std::string k = optionxform(key);
    const std::string* v = lookup(section, k);
    if (!v) return std::nullopt;
    if (raw) return *v;
    return interpolate(section, k, *v, 1);
}

std::string ConfigParserAdv::interpolate(const std::string& section, const std::string& key,
                                         const std::string& raw, int depth) const {
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw ConfigParserError("Recursion limit exceeded in value substitution: option " + inQuotes(key) +
                                " in section " + inQuotes(section));
    std::string out;
    size_t pos = 0;
    while (pos < raw.size()) {
        const size_t p = raw.find('%', pos);
        if (p == std::string::npos) {
            out.append(raw, pos, std::string::npos);
            break;
        }
        out.append(raw, pos, p - pos);
        // The '\0' lets a percent sign at the very end of the value reach the error branch without
        // reading past the string.
        const char c = p + 1 < raw.size() ? raw[p + 1] : '\0';
        if (c == '%') {
            out += '%';
            pos = p + 2;
        } else if (c == '(') {
            std::string name;
            size_t len = 0;
            if (!matchReference(raw, p, name, len))
                throw ConfigParserError("bad interpolation variable reference " + inQuotes(raw.substr(p)));
            // Names are resolved in the section that was asked for, even if the text came from
            // DEFAULT. A default path=%(dir)s/x therefore follows the section's own dir where it
            // has one.
            const std::string var = optionxform(name);
            const std::string* v = lookup(section, var);
            if (!v)
                throw ConfigParserError("Bad value substitution: option " + inQuotes(key) + " in section " +
                                        inQuotes(section) + " contains an interpolation key " + inQuotes(var) +
                                        " which is not a valid option name");
            // Only a value with a percent sign needs another level, so plain values do not count
            // towards the depth limit.
            if (v->find('%') != std::string::npos)
                out += interpolate(section, var, *v, depth + 1);
            else
                out += *v;
            // Continues behind the reference in raw. The inserted text is not scanned again, so a
            // "%" that came from "%%" further down is not taken for a new reference.
            pos = p + len;
        } else {
            throw ConfigParserError("'%' must be followed by '%' or '(', found: " + inQuotes(raw.substr(p)));
        }
    }
    return out;
}

void ConfigParserAdv::set(const std::string& section, const std::string& key, const std::string& value) {
    // Only "%%" and "%(name)s" may hold a percent sign.
    for (size_t p = value.find('%'); p != std::string::npos; p = value.find('%', p)) {
        std::string name;
        size_t len = 0;
        // The pair is skipped as a whole, so "%%(x)s" is a literal percent sign followed by plain
        // text. Only the syntax is checked here; a reference to an unknown key is accepted and
        // makes get() throw later.
        if (p + 1 < value.size() && value[p + 1] == '%') {
            p += 2;
        } else if (matchReference(value, p, name, len)) {
            p += len;
        } else {
            throw ConfigParserError("invalid interpolation syntax in " + inQuotes(value) + " at position " +
                                    std::to_string(p));
        }
    }
    Section* s = section == DEFAULT_SECTION ? &defaults_ : findSection(section);
    if (!s) throw ConfigParserError("No section: " + inQuotes(section));
    const std::string k = optionxform(key);
    for (auto& e : s->entries) {
        if (e.key == k) {
            e.value = value;
            return;
        }
    }
    s->entries.push_back(Entry{k, value});
}

void ConfigParserAdv::addSection(const std::string& section) {
    if (section == DEFAULT_SECTION) throw ConfigParserError("Invalid section name: " + inQuotes(section));
    if (findSection(section)) throw ConfigParserError("Section " + inQuotes(section) + " already exists");
    sections_.push_back(Section{section, {}});
}

// Removes only the entry held by the named section itself: a default with the same key becomes
// visible again afterwards. A missing key returns false, a missing section throws.
bool ConfigParserAdv::removeOption(const std::string& section, const std::string& key) {
    Section* s = section == DEFAULT_SECTION ? &defaults_ : findSection(section);
    if (!s) throw ConfigParserError("No section: " + inQuotes(section));
    const std::string k = optionxform(key);
    for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
        if (it->key == k) {
            // erase() invalidates the iterator, so the loop must not go on after it.
            s->entries.erase(it);
            return true;
        }
    }
    return false;
}

bool ConfigParserAdv::removeSection(const std::string& section) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
        if (it->name == section) {
            sections_.erase(it);
            return true;
        }
    }
    return false;
}

// Built from the table alone, so comments of a file that was read do not come back. Values are
// written as stored, with their references unexpanded.
std::string ConfigParserAdv::toString() const {
    std::string out;
    auto writeSection = [&out](const Section& s) {
        out += "[" + s.name + "]\n";
        // Keys start at indent 0, so the tab gives following lines indent 1 and readString() takes
        // them as continuations.
        for (const auto& e : s.entries) out += e.key + "=" + text::replaceAll(e.value, "\n", "\n\t") + "\n";
        out += "\n";
    };
    if (!defaults_.entries.empty()) writeSection(defaults_);
    for (const auto& s : sections_) writeSection(s);
    return out;
}

void ConfigParserAdv::write(const std::string& pathIn) const {
    // Write through a symbolic link to the file it names, as a plain open would.
    std::string path = pathIn;
    struct stat lst {};
    // lstat() looks at the link itself where stat() would follow it. Renaming onto the link would
    // replace it by a regular file, hence the resolved path. A link to a missing target makes
    // realpath() fail and throws; a path that does not exist yet is used as given.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved))
            throw ConfigParserError("Cannot resolve " + path + ": " + parserErrnoText(errno));
        path = resolved;
    }
    try {
        CommonFile::replaceFile(path, toString());
    } catch (const std::exception& e) {
        // Callers need to catch only ConfigParserError, whatever standard exception the
        // replacement raised.
        throw ConfigParserError(e.what());
    }
}
