// DATAFILE: reads a firmware data file once and indexes its records by number.
#include "datafile.h"

#include <cstdio>
#include <memory>
#include <span>
#include <utility>

#include "bytes.h"

namespace linkcore {

namespace {

constexpr std::size_t Record_Length = std::tuple_size_v<Record>;
constexpr std::size_t Record_Numbers = 65536;

// Header fields: highest record number by format revision, and the revision itself.
constexpr std::size_t Last_Record_Offset_Rev_0_2 = 8;
constexpr std::size_t Last_Record_Offset_Rev_3 = 12;
constexpr std::size_t Revision_Offset = 18;

// A little-endian 16-bit field of a record.
[[nodiscard]] std::uint16_t Field_16(const Record& record, std::size_t offset) {
    return static_cast<std::uint16_t>(
        BYTES::To_Integer(std::span<const std::uint8_t>(record).subspan(offset, 2)));
}

struct File_Closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

DATAFILE::DATAFILE(Variant variant, ERRORS& errors) : variant_(variant), errors_(errors) {}

// One pass over the file with the decoding rules of a line scan: blanks are skipped anywhere,
// CR and LF end a line and drop a pending digit, every other character is a digit that is
// tested only when its partner arrives, and a line becomes a record the moment its 68th byte
// is decoded. Reading stops at the first bad pair, since no lookup can get past it.
DATAFILE::Contents DATAFILE::Read_Contents(const std::string& path) {
    std::unique_ptr<std::FILE, File_Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        Raise(Kind::DATAFILE_PATH_ERROR);
    }

    Contents contents;
    contents.index.assign(Record_Numbers, No_Record);

    Record line{};
    std::size_t count = 0;  // bytes decoded on the current line
    int pending = -1;       // the first character of a pair, or -1
    std::vector<unsigned char> chunk(65536);

    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got == 0) {
            break;
        }
        for (std::size_t i = 0; i < got; ++i) {
            const unsigned char c = chunk[i];
            if (c == ' ') {
                continue;
            }
            if (c == '\r' || c == '\n') {
                count = 0;
                pending = -1;
                continue;
            }
            if (pending < 0) {
                pending = c;
                continue;
            }
            const char pair[2] = {static_cast<char>(pending), static_cast<char>(c)};
            pending = -1;
            std::uint8_t byte = 0;
            try {
                byte = BYTES::Hex_Value(std::string_view(pair, 2));
            } catch (const LinkError&) {
                contents.bad_character = true;
                return contents;
            }
            ++count;
            // Bytes past the 68th of a long line are decoded for the character check only.
            if (count <= Record_Length) {
                line[count - 1] = byte;
            }
            if (count == Record_Length) {
                const std::uint16_t number = Field_16(line, 0);
                if (contents.index[number] == No_Record) {
                    contents.index[number] = static_cast<std::int32_t>(contents.records.size());
                    contents.records.push_back(line);
                }
            }
        }
    }
    if (std::ferror(file.get()) != 0) {
        // Opened but not readable (a folder, for one): as good as not opened.
        Raise(Kind::DATAFILE_PATH_ERROR);
    }
    return contents;
}

Record DATAFILE::Lookup(const Contents& contents, std::uint16_t number) {
    if (contents.index.empty()) {
        Raise(Kind::DATAFILE_ERROR_RECORDMISSING);
    }
    const std::int32_t position = contents.index[number];
    if (position != No_Record) {
        return contents.records[static_cast<std::size_t>(position)];
    }
    // A scan for this number would run on to the end of the file, through any bad character.
    Raise(contents.bad_character ? Kind::BYTES_DATA_ERROR : Kind::DATAFILE_ERROR_RECORDMISSING);
}

void DATAFILE::Load_File(const std::string& path) {
    {
        const std::lock_guard lock(mutex_);
        contents_ = Contents{};
        file_ready_ = false;
    }

    Contents contents = Read_Contents(path);
    const Record header = Lookup(contents, 0);  // no header: the file is not kept

    const std::uint16_t revision = Field_16(header, Revision_Offset);
    std::uint16_t last = 0;
    if (variant_ == Variant::Network || revision <= 2) {
        last = Field_16(header, Last_Record_Offset_Rev_0_2);
    } else if (revision == 3) {
        last = Field_16(header, Last_Record_Offset_Rev_3);
    } else {
        // Refused: the file is dropped once the user has seen the message.
        errors_.Show("API Revision not able to handle firmware file format ", "VORNDI32.dll");
        return;
    }

    const std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
    file_ready_ = true;
    last_record_ = last;
}

Record DATAFILE::Find_Record(std::uint16_t number) const {
    const std::lock_guard lock(mutex_);
    return Lookup(contents_, number);  // nothing loaded: an empty index
}

std::uint16_t DATAFILE::Last_Record() const noexcept {
    const std::lock_guard lock(mutex_);
    return last_record_;
}

bool DATAFILE::File_Ready() const noexcept {
    const std::lock_guard lock(mutex_);
    return file_ready_;
}

}  // namespace linkcore
