/*
 * Parses an in-memory XDBF container into an object that answers lookups of strings, images,
 * achievements and the title id. ParseTitleData checks the header and tables, turns each used
 * record into a view of its payload, then sorts the payloads by namespace into a TitleData.
 * Achievements are read last, because their string ids are checked against the tables gathered
 * before. Malformed input that a check catches ends the parse with kCorrupt, and the half-filled
 * object is dropped. The result holds copies, so it does not depend on the input bytes afterwards.
 */
#include "refhost/title_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/endian.h"

namespace orb::refhost {
namespace {

constexpr uint32_t kMagic = 0x58444246;  // "XDBF"
constexpr size_t kHeaderSize = 0x18;
constexpr size_t kEntrySize = 0x12;
constexpr size_t kFreeEntrySize = 0x08;
constexpr size_t kSectionHeaderSize = 0x0C;
constexpr size_t kCountedSectionHeaderSize = 0x0E;  // the section header and a 16-bit count
constexpr size_t kAchievementSize = 36;
// The title header after its section header: title id, type, four version words, 16 reserved.
constexpr size_t kTitleHeaderBodySize = 0x2C - kSectionHeaderSize;
constexpr uint8_t kEnglish = 1;

// One used record of the entry table. The data member views the caller's buffer, so an Entry is
// only good during the parse.
struct Entry {
  uint16_t name_space = 0;
  uint64_t id = 0;
  std::span<const uint8_t> data;
};

std::unexpected<Error> Corrupt(std::string what) {
  return MakeError(ErrorCode::kCorrupt, fmt::format("title data: {}", what));
}

class TitleData final : public kernel::ITitleData {
 public:
  bool IsValid() override { return true; }
  uint32_t GetTitleId() override { return title_id; }
  // A missing table and a missing string both give an empty string. There is no fallback to
  // another language here; callers choose the table first, for instance through GetLocale.
  std::string GetString(uint8_t locale, uint16_t string_id) override {
    auto table = strings.find(locale);
    if (table == strings.end()) return {};
    auto text = table->second.find(string_id);
    return text == table->second.end() ? std::string() : text->second;
  }
  std::span<const kernel::TitleAchievementRow> GetAchievements() override { return achievements; }
  // Picks the requested language if it has a table, then the title's default if that has one, then
  // English. English is returned even without an English table, in which case GetString yields
  // empty strings.
  uint8_t GetLocale(uint8_t language) override {
    if (strings.contains(language)) return language;
    if (default_language && strings.contains(*default_language)) return *default_language;
    return kEnglish;
  }
  std::vector<uint8_t> GetImage(uint32_t image_id) override {
    auto image = images.find(image_id);
    return image == images.end() ? std::vector<uint8_t>() : image->second;
  }

  uint32_t title_id = 0;
  std::optional<uint8_t> default_language;
  std::vector<kernel::TitleAchievementRow> achievements;
  std::map<uint8_t, std::map<uint16_t, std::string>> strings;
  std::map<uint32_t, std::vector<uint8_t>> images;
};

// A section's payload after its 12-byte header, checked against its magic.
Expected<std::span<const uint8_t>> SectionBody(const Entry& entry, uint32_t magic, const char* name) {
  if (entry.data.size() < kSectionHeaderSize) return Corrupt(fmt::format("the {} section is cut short", name));
  if (LoadBe<uint32_t>(entry.data.data()) != magic) return Corrupt(fmt::format("the {} section has no {} magic", name, name));
  return entry.data.subspan(kSectionHeaderSize);
}

Expected<void> ReadStrings(const Entry& entry, std::map<uint16_t, std::string>& table) {
  auto body = SectionBody(entry, kSectionStrings, "XSTR");
  if (!body) return std::unexpected(body.error());
  if (body->size() < 2) return Corrupt("the XSTR section has no string count");
  const uint16_t count = LoadBe<uint16_t>(body->data());
  size_t at = 2;
  for (uint16_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap: at starts at 2 in a body of at least 2 bytes and only moves
    // forward after a check that the bytes exist.
    if (body->size() - at < 4) return Corrupt(fmt::format("string {} of table {} is cut short", i, entry.id));
    const uint16_t id = LoadBe<uint16_t>(body->data() + at);
    const uint16_t length = LoadBe<uint16_t>(body->data() + at + 2);
    at += 4;
    if (body->size() - at < length) return Corrupt(fmt::format("string {} of table {} runs past its section", id, entry.id));
    std::string text(reinterpret_cast<const char*>(body->data() + at), length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The first string stored under an id wins; emplace ignores later duplicates.
    table.emplace(id, std::move(text));
    // Steps by the stored length, not the trimmed one, or the next record would be read from
    // inside the padding.
    at += length;
  }
  return {};
}

}  // namespace

Expected<std::unique_ptr<kernel::ITitleData>> ParseTitleData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Corrupt("shorter than its header");
  if (LoadBe<uint32_t>(bytes.data()) != kMagic) return Corrupt("no XDBF magic");
  const uint64_t entry_capacity = LoadBe<uint32_t>(bytes.data() + 0x08);
  const uint64_t entry_count = LoadBe<uint32_t>(bytes.data() + 0x0C);
  const uint64_t free_capacity = LoadBe<uint32_t>(bytes.data() + 0x10);
  const uint64_t free_count = LoadBe<uint32_t>(bytes.data() + 0x14);
  if (entry_count > entry_capacity || free_count > free_capacity) return Corrupt("more entries in use than the tables hold");
  // Payloads start after both tables at full capacity, not after the used records. Capacities of
  // 512 and 512 give 24 + 512 * 18 + 512 * 8 = 13336. The 64-bit operands keep the products of
  // 32-bit counts from overflowing.
  const uint64_t data_base = kHeaderSize + entry_capacity * kEntrySize + free_capacity * kFreeEntrySize;
  if (data_base > bytes.size()) return Corrupt("its tables run past the end");

  std::vector<Entry> entries;
  // The count is bounded by now: the tables fit in the input, so a forged count cannot cause a
  // huge reservation.
  entries.reserve(entry_count);
  for (uint64_t i = 0; i < entry_count; ++i) {
    // A record is 18 bytes, big-endian: namespace at 0, id at 2, offset at 0x0A (relative to
    // data_base), length at 0x0E.
    const uint8_t* record = bytes.data() + kHeaderSize + i * kEntrySize;
    const uint64_t offset = LoadBe<uint32_t>(record + 0x0A);
    const uint64_t length = LoadBe<uint32_t>(record + 0x0E);
    if (data_base + offset + length > bytes.size()) return Corrupt(fmt::format("entry {} runs past the end", i));
    entries.push_back({LoadBe<uint16_t>(record), LoadBe<uint64_t>(record + 0x02),
                       bytes.subspan(data_base + offset, length)});
  }

  auto data = std::make_unique<TitleData>();
  // Points into entries, which must not grow from here on. If several achievement sections exist,
  // the last one is used.
  const Entry* achievements = nullptr;
  for (const Entry& entry : entries) {
    if (entry.name_space == kXdbfNamespaceStrings) {
      // Must precede the cast below, which would otherwise fold id 0x101 onto language 1.
      if (entry.id > 0xFF) return Corrupt(fmt::format("string table {} is no language", entry.id));
      auto read = ReadStrings(entry, data->strings[static_cast<uint8_t>(entry.id)]);
      if (!read) return std::unexpected(read.error());
    } else if (entry.name_space == kXdbfNamespaceImage) {
      data->images[static_cast<uint32_t>(entry.id)].assign(entry.data.begin(), entry.data.end());
    } else if (entry.name_space == kXdbfNamespaceMetadata) {
      if (entry.id == kSectionAchievements) {
        achievements = &entry;
      } else if (entry.id == kSectionDefaultLanguage) {
        // For these metadata sections the same constant serves as entry id and as expected magic.
        auto body = SectionBody(entry, kSectionDefaultLanguage, "XSTC");
        if (!body) return std::unexpected(body.error());
        if (body->size() < 4) return Corrupt("the XSTC section is cut short");
        data->default_language = static_cast<uint8_t>(LoadBe<uint32_t>(body->data()));
      } else if (entry.id == kSectionTitleHeader) {
        auto body = SectionBody(entry, kSectionTitleHeader, "XTHD");
        if (!body) return std::unexpected(body.error());
        if (body->size() < kTitleHeaderBodySize) return Corrupt("the XTHD section is cut short");
        data->title_id = LoadBe<uint32_t>(body->data());
      }
    }
  }

  if (achievements != nullptr) {
    auto body = SectionBody(*achievements, kSectionAchievements, "XACH");
    if (!body) return std::unexpected(body.error());
    if (body->size() < 2) return Corrupt("the XACH section has no achievement count");
    const uint16_t count = LoadBe<uint16_t>(body->data());
    // Measured on the whole section, count included: 2 achievements need 14 + 2 * 36 = 86 bytes.
    if (achievements->data.size() < kCountedSectionHeaderSize + uint64_t{count} * kAchievementSize) {
      return Corrupt(fmt::format("the XACH section holds fewer than its {} achievements", count));
    }
    // One language holding the string is enough; the other tables may lack it.
    auto named = [&](uint16_t id) {
      return std::any_of(data->strings.begin(), data->strings.end(),
                         [id](const auto& table) { return table.second.contains(id); });
    };
    data->achievements.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
      kernel::TitleAchievementRow& row = data->achievements[i];
      std::copy_n(body->data() + 2 + size_t{i} * kAchievementSize, kAchievementSize, row.bytes);
      // Bytes 2, 4 and 6 of a row hold its three string ids; the row itself is kept as raw
      // big-endian bytes.
      for (size_t field : {size_t{2}, size_t{4}, size_t{6}}) {
        const uint16_t string_id = LoadBe<uint16_t>(row.bytes + field);
        if (!named(string_id)) {
          return Corrupt(fmt::format("achievement {} names string {}, which no string table holds",
                                     LoadBe<uint16_t>(row.bytes), string_id));
        }
      }
    }
  }
  return std::unique_ptr<kernel::ITitleData>(std::move(data));
}

}  // namespace orb::refhost
