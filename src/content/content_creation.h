#pragma once
// The worker behind XamContentCreate, XamContentCreateEx and XamContentCreateInternal: a
// creation disposition turned into content manager operations, like a CreateFile on a whole
// content item.
#include <cstdint>
#include <string>

#include "host/content_manager.h"
#include "module/guest.h"

namespace orb::xam {

class ContentManager;

// Creation dispositions (the low 4 bits of dwContentFlags).
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
inline constexpr uint32_t kDispositionMask = 0xF;

// What the guest reported back: the item was created or opened.
inline constexpr uint32_t kDispositionNone = 0;
inline constexpr uint32_t kDispositionCreated = 1;
inline constexpr uint32_t kDispositionOpened = 2;

struct ContentCreateRequest {
  ContentManager* manager = nullptr;
  uint64_t xuid = 0;      // 0 for marketplace content, else the signed-in user's
  std::string root_name;  // the request's own copy: it may run after the guest's call returned
  uint32_t flags = 0;
  XCONTENT_AGGREGATE_DATA descriptor{};
  memory::MappedPtr<be<uint32_t>> disposition_out;
  memory::MappedPtr<be<uint32_t>> license_mask_out;
};

struct ContentCreateResult {
  uint32_t result = 0;
  uint32_t extended_error = 0;
  uint32_t disposition = kDispositionNone;
};

// Whether the request's root name and file name may be used at all (see IsSafeContentName).
bool ContentCreateNamesAreSafe(const ContentCreateRequest& request);

// Runs the request and stores the license mask (on success) and the disposition through the
// guest pointers that are not null.
ContentCreateResult RunContentCreate(const ContentCreateRequest& request);

}  // namespace orb::xam
