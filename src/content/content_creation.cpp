/*
 * Carries out one content create request as exists, open, create, close and delete calls on the
 * content manager, chosen by the disposition in the request's flags. RunContentCreate drives a
 * CreationRun: Run does the work, Fail records a host disk exception, and Finish then writes the
 * guest outputs and builds the answer. The steps pass their outcome along in result_, disposition_
 * and license_mask_ instead of returning it, so a branch that stops early must have set result_
 * first.
 */
#include "content/content_creation.h"

#include <filesystem>

#include "content/content_data.h"
#include "content/content_manager.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"

namespace orb::xam {

bool ContentCreateNamesAreSafe(const ContentCreateRequest& request) {
  return IsSafeContentName(request.root_name) && IsSafeContentName(GetFileName(request.descriptor.content));
}

namespace {

// Serves a single request. It keeps a reference to the request, which must outlive it.
class CreationRun {
 public:
  // The manager pointer is dereferenced here unchecked, so callers must have set it.
  explicit CreationRun(const ContentCreateRequest& request) : r_(request), manager_(*request.manager) {}

  void Run() {
    // Comes before any manager call, so a refused name leaves the disk and open content untouched
    // and the disposition at kDispositionNone.
    if (!ContentCreateNamesAreSafe(r_)) {
      result_ = X_ERROR_INVALID_PARAMETER;
      return;
    }
    // Only the low four bits choose: flags 0x12 give 2, kCreateAlways. The values 0 and 6 to 15
    // end in the default case.
    switch (r_.flags & kDispositionMask) {
      case kCreateNew:
        if (Exists()) {
          result_ = X_ERROR_ALREADY_EXISTS;
        } else {
          Create();
        }
        break;
      case kCreateAlways:
        // The close comes first, so that content open under this root name does not itself make
        // RootNameTaken refuse the request.
        Close("XamContentCreate: closed the open {} before recreating it");
        if (RootNameTaken()) {
          break;
        } else if (Exists() && !Delete()) {
          result_ = X_ERROR_ACCESS_DENIED;
        } else {
          Create();
        }
        break;
      case kOpenExisting:
        if (Exists()) {
          Open();
        } else {
          result_ = X_ERROR_PATH_NOT_FOUND;
        }
        break;
      case kOpenAlways:
        if (Exists()) {
          Open();
        } else {
          Create();
        }
        break;
      case kTruncateExisting:
        // Tested before the close: a missing item is refused without closing whatever is open
        // under the root name.
        if (!Exists()) {
          result_ = X_ERROR_PATH_NOT_FOUND;
        } else {
          Close("XamContentCreate: closed the open {} before truncating it");
          if (RootNameTaken()) {
            break;
          } else if (Delete()) {
            Create();
          } else {
            result_ = X_ERROR_ACCESS_DENIED;
          }
        }
        break;
      default:
        result_ = X_ERROR_INVALID_PARAMETER;
        break;
    }
  }

  ContentCreateResult Finish() const {
    // The request may run on a dispatcher thread after the title freed its outputs: the words
    // are written only while committed.
    if (result_ == X_ERROR_SUCCESS && r_.license_mask_out) {
      WriteGuestWordFromHost(r_.license_mask_out.guest_address(), license_mask_, "XamContentCreate");
    }
    // Unlike the license mask, the disposition is written on failure too.
    if (r_.disposition_out) WriteGuestWordFromHost(r_.disposition_out.guest_address(), disposition_, "XamContentCreate");
    ContentCreateResult out;
    out.result = result_;
    // Success gives 0, and so does a code with its top bit set; a positive code becomes an
    // HRESULT, so 5 gives 0x80070005.
    out.extended_error = static_cast<int32_t>(result_) <= 0 ? 0 : HResultFromWin32(result_);
    out.disposition = disposition_;
    return out;
  }

  // Leaves disposition_ as it was when the exception struck: a throw inside Create still reports
  // kDispositionCreated.
  void Fail(const char* what) {
    ORB_LOG(SystemLog(), Level::kError, "XamContentCreate: {} failed on the host disk, {}", r_.root_name, what);
    result_ = X_ERROR_FUNCTION_FAILED;
  }

 private:
  bool Exists() { return manager_.ContentExists(r_.xuid, r_.descriptor); }

  bool Delete() { return manager_.DeleteContent(r_.xuid, r_.descriptor).has_value(); }

  // A root name that stands for something else already cannot be created under: refused as
  // the creation would refuse it, before an existing item is deleted for nothing.
  bool RootNameTaken() {
    auto available = manager_.CheckRootNameFree(r_.root_name);
    if (available) return false;
    disposition_ = kDispositionCreated;
    result_ = kernel::ToXResult(available.error(), X_ERROR_FUNCTION_FAILED);
    return true;
  }

  void Close(fmt::format_string<const std::string&> line) {
    if (manager_.CloseContent(r_.root_name)) ORB_LOG(XamLog(), Level::kInfo, line, r_.root_name);
  }

  void Open() {
    // Set before the attempt, so a failed open also reports kDispositionOpened; Create does
    // likewise with its own value.
    disposition_ = kDispositionOpened;
    auto opened = manager_.OpenContent(r_.root_name, r_.xuid, r_.descriptor);
    if (opened) {
      result_ = X_ERROR_SUCCESS;
      license_mask_ = *opened;
    } else {
      result_ = kernel::ToXResult(opened.error(), X_ERROR_FUNCTION_FAILED);
    }
  }

  void Create() {
    disposition_ = kDispositionCreated;
    auto created = manager_.CreateContent(r_.root_name, r_.xuid, r_.descriptor);
    if (!created) {
      result_ = kernel::ToXResult(created.error(), X_ERROR_FUNCTION_FAILED);
      return;
    }
    auto header = manager_.WriteHeader(r_.xuid, r_.descriptor, 0);
    if (header) {
      result_ = X_ERROR_SUCCESS;
      license_mask_ = 0;
      return;
    }
    ORB_LOG(XamLog(), Level::kError, "XamContentCreate: header file of {} not written, {}", r_.root_name,
            header.error().message);
    // The header error is stored before the undo steps, whose own failures are only logged and so
    // cannot replace the cause. The removal is tried even when the close failed.
    result_ = kernel::ToXResult(header.error(), X_ERROR_FUNCTION_FAILED);
    // Undo the half-made item.
    auto closed = manager_.CloseContent(r_.root_name);
    if (!closed) {
      ORB_LOG(XamLog(), Level::kError, "XamContentCreate: {} did not close, {}", r_.root_name, closed.error().message);
    }
    auto removed = manager_.DeleteContent(r_.xuid, r_.descriptor);
    if (!removed) {
      ORB_LOG(XamLog(), Level::kError, "XamContentCreate: {} was not removed, {}", r_.root_name,
              removed.error().message);
    }
  }

  const ContentCreateRequest& r_;
  ContentManager& manager_;
  uint32_t result_ = X_ERROR_SUCCESS;
  uint32_t disposition_ = kDispositionNone;
  uint32_t license_mask_ = 0;
};

}  // namespace

// Only filesystem_error is turned into a result; other exceptions pass through to the caller, and
// then Finish does not run.
ContentCreateResult RunContentCreate(const ContentCreateRequest& request) {
  CreationRun run(request);
  try {
    run.Run();
  } catch (const std::filesystem::filesystem_error& e) {
    run.Fail(e.what());
  }
  return run.Finish();
}

}  // namespace orb::xam
