/*
 * Serialises title data into an XDBF container, writing its numbers big-endian. TitleDataEntries
 * turns the parts a plan has into entries, wrapping all but the images in a section, and BuildXdbf
 * writes the header, the entry table, one free-space record and then the payloads. Each table
 * record locates its payload by an offset from the end of the free-space record, so the table and
 * payload loops must run in the same order.
 */
#include "testkit/title_data_writer.h"

#include "base/endian.h"

namespace orb::testkit {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}

// A section: magic, version 1, size (everything after the magic), then the body.
std::vector<uint8_t> Section(uint32_t magic, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  Put32(out, magic);
  Put32(out, 1);
  // The 8 stands for the version and size fields, so a 4-byte body gives 12.
  Put32(out, static_cast<uint32_t>(8 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<uint8_t> BuildXdbf(const std::vector<XdbfEntry>& entries, uint32_t extra_capacity) {
  const uint32_t capacity = static_cast<uint32_t>(entries.size()) + extra_capacity;
  std::vector<uint8_t> out;
  Put32(out, 0x58444246);  // "XDBF"
  Put32(out, 0x00010000);
  Put32(out, capacity);
  Put32(out, static_cast<uint32_t>(entries.size()));
  Put32(out, 1);
  Put32(out, 1);
  uint32_t offset = 0;
  for (const XdbfEntry& entry : entries) {
    Put16(out, entry.name_space);
    Put64(out, entry.id);
    Put32(out, offset);
    Put32(out, static_cast<uint32_t>(entry.data.size()));
    // Offsets count from the start of the data area: payloads of 10 and 20 bytes get 0 and 10, and
    // the free record gets 30.
    offset += static_cast<uint32_t>(entry.data.size());
  }
  // Records are 18 bytes (2 + 8 + 4 + 4). Unused ones still take up space as zeros, so the table's
  // length follows from the capacity in the header.
  out.resize(out.size() + size_t{extra_capacity} * 18, 0);
  // The one free-space record marks the end of the data area.
  Put32(out, offset);
  Put32(out, 0xFFFFFFFFu - offset);
  for (const XdbfEntry& entry : entries) out.insert(out.end(), entry.data.begin(), entry.data.end());
  return out;
}

std::vector<XdbfEntry> TitleDataEntries(const TitleDataPlan& plan) {
  std::vector<XdbfEntry> entries;
  if (!plan.achievements.empty()) {
    std::vector<uint8_t> body;
    Put16(body, static_cast<uint16_t>(plan.achievements.size()));
    for (const TitleAchievement& a : plan.achievements) {
      Put16(body, a.id);
      Put16(body, a.label);
      Put16(body, a.description);
      Put16(body, a.unachieved);
      Put32(body, a.image_id);
      Put16(body, a.gamerscore);
      Put16(body, 0);
      Put32(body, a.flags);
      // Pads each achievement record to 36 bytes.
      body.resize(body.size() + 16, 0);
    }
    entries.push_back({1, 0x58414348, Section(0x58414348, body)});
  }
  if (plan.default_language) {
    std::vector<uint8_t> body;
    Put32(body, *plan.default_language);
    entries.push_back({1, 0x58535443, Section(0x58535443, body)});
  }
  if (plan.title_id) {
    std::vector<uint8_t> body;
    Put32(body, *plan.title_id);
    Put32(body, 1);
    Put16(body, 1);
    body.resize(body.size() + 6 + 16, 0);
    entries.push_back({1, 0x58544844, Section(0x58544844, body)});
  }
  for (const auto& [language, strings] : plan.strings) {
    std::vector<uint8_t> body;
    Put16(body, static_cast<uint16_t>(strings.size()));
    for (const auto& [id, text] : strings) {
      Put16(body, id);
      // The length counts only the text; no terminator follows.
      Put16(body, static_cast<uint16_t>(text.size()));
      body.insert(body.end(), text.begin(), text.end());
    }
    entries.push_back({3, language, Section(0x58535452, body)});
  }
  // Images go in as plain bytes, without a section header.
  for (const auto& [id, bytes] : plan.images) entries.push_back({2, id, bytes});
  return entries;
}

std::vector<uint8_t> BuildTitleData(const TitleDataPlan& plan) { return BuildXdbf(TitleDataEntries(plan)); }

}  // namespace orb::testkit
