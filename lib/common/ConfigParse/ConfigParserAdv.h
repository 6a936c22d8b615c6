#pragma once
// INI reader and writer.
//
// Reading rules: sections in square brackets (names case-sensitive); one key
// per line, separated from its value by "=" or ":" (the first of them), white
// space around key and value trimmed; lines whose first non-blank character
// is "#" or ";" are comments; a line indented deeper than its key line
// continues the value (an empty line inside a continued value is kept, empty
// lines at its end are dropped); a section named DEFAULT supplies defaults to
// every section; "%(name)s" refers to another key of the section (or of
// DEFAULT) and "%%" is one percent sign. A section named twice, a key named
// twice within one section, a key line before the first section header, or a
// line that is neither, make the whole file unreadable.
//
// ConfigParserAdv keeps and matches keys with their exact case; with
// keepKeyCase = false keys are stored in lower case and matched case-blind.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ConfigParserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigParserAdv {
public:
    static constexpr const char* DEFAULT_SECTION = "DEFAULT";

    explicit ConfigParserAdv(bool keepKeyCase = true);
    virtual ~ConfigParserAdv() = default;

    // Reads a file and merges it into the parser. Returns false when the file
    // does not exist; throws ConfigParserError when it cannot be read or parsed.
    bool read(const std::string& path);
    // Parses INI text; throws ConfigParserError (`source` names it in messages).
    void readString(const std::string& content, const std::string& source = "<string>");

    // Section names (DEFAULT is not a section), in file order.
    std::vector<std::string> sections() const;
    bool hasSection(const std::string& section) const;
    // Keys of a section, its own first, then the defaults it does not override.
    std::vector<std::string> options(const std::string& section) const;
    bool hasOption(const std::string& section, const std::string& key) const;

    // The value with references resolved (raw: as stored). Nothing when the
    // section or key is absent. Throws ConfigParserError on a bad reference.
    std::optional<std::string> get(const std::string& section, const std::string& key,
                                   bool raw = false) const;

    // Sets a key. Throws ConfigParserError when the section does not exist
    // (DEFAULT always exists) or the value holds a "%" that is neither "%%"
    // nor a "%(name)s" reference.
    void set(const std::string& section, const std::string& key, const std::string& value);
    // Adds an empty section; throws when it exists or is named DEFAULT.
    void addSection(const std::string& section);
    bool removeOption(const std::string& section, const std::string& key);
    bool removeSection(const std::string& section);

    // The whole file as written back: DEFAULT first when it has keys, each
    // section as "[name]", one "key=value" line per key (continuation lines
    // of a value indented with a tab), an empty line after each section.
    std::string toString() const;
    // Writes toString() to `path` through a temporary file in the same
    // directory renamed over the original (mode and owner of the original
    // kept; 0640 for a new file). Throws ConfigParserError on failure; the
    // original file is then left as it was.
    void write(const std::string& path) const;

    // Key normalisation.
    std::string optionxform(const std::string& key) const;

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    Section* findSection(const std::string& name);
    const Section* findSection(const std::string& name) const;
    static const Entry* findEntry(const Section& s, const std::string& key);
    const std::string* lookup(const std::string& section, const std::string& key) const;
    std::string interpolate(const std::string& section, const std::string& key,
                            const std::string& raw, int depth) const;

    bool keepKeyCase_;
    Section defaults_;
    std::vector<Section> sections_;
};
