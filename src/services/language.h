/*
 * Declares the choice of a console language from host locales or a language tag, and the names of
 * the language numbers.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "host/xam.h"
#include "module/api.h"

namespace orb::ui {
struct HostLocale;
}

namespace orb::kernel {
using XLanguage = uint8_t;  // 0 none, 1 English ... 17 Chinese (Simplified)
}

namespace orb::xam {

// Picks the console language from the host's preferred locales.
class ORBXAM_API XAMLanguage : public IXAMLanguage {
 public:
  XAMLanguage();
  ~XAMLanguage() override;
  uint8_t DetectHostLanguage(ui::IUISystem& ui) override;
};

// Gives 0 when the console lacks the language; the list version below gives English (1) instead.
ORBXAM_API kernel::XLanguage GetLanguageForLocale(const ui::HostLocale& locale);
ORBXAM_API kernel::XLanguage GetLanguageForLocales(std::span<const ui::HostLocale> locales);
ORBXAM_API std::string_view GetLanguageName(kernel::XLanguage language);
ORBXAM_API kernel::XLanguage ParseLanguageCode(std::string_view tag);

}  // namespace orb::xam
