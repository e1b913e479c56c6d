#pragma once
// Builds title data resources (XDBF databases with achievements, string tables, a default
// language, a title header and images) for tests, and the plain database around any entries.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orb::testkit {

struct XdbfEntry {
  uint16_t name_space = 0;
  uint64_t id = 0;
  std::vector<uint8_t> data;
};

// A database of these entries, in this order, with `extra_capacity` unused entry records.
std::vector<uint8_t> BuildXdbf(const std::vector<XdbfEntry>& entries, uint32_t extra_capacity = 0);

struct TitleAchievement {
  uint16_t id = 0;
  uint16_t label = 0;
  uint16_t description = 0;
  uint16_t unachieved = 0;
  uint32_t image_id = 0;
  uint16_t gamerscore = 0;
  uint32_t flags = 0;
};

struct TitleDataPlan {
  std::optional<uint32_t> title_id;          // an XTHD section when set
  std::optional<uint32_t> default_language;  // an XSTC section when set
  std::vector<TitleAchievement> achievements;  // an XACH section when not empty
  std::map<uint8_t, std::vector<std::pair<uint16_t, std::string>>> strings;  // XSTR per language
  std::map<uint32_t, std::vector<uint8_t>> images;
};

// The entries of a plan: XACH, XSTC, XTHD, the string tables, then the images.
std::vector<XdbfEntry> TitleDataEntries(const TitleDataPlan& plan);
std::vector<uint8_t> BuildTitleData(const TitleDataPlan& plan);

}  // namespace orb::testkit
