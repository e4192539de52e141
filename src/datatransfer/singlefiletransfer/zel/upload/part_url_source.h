// Where the presigned URLs of an upload's parts come from, and when they are due again: one
// refresh rule and one expiry rule, with a drive-service and a hosting-service form of the
// request. Internal to the upload package.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "datatransfer/model/transfer_task.h"

namespace zel {
class Zel;
}  // namespace zel

namespace datatransfer::singlefiletransfer::zel::upload {

// The most parts one URL refresh asks for; later parts are refreshed when their turn comes.
inline constexpr size_t kMaxPartsPerUrlRequest = 100;

class partUrlSource {
 public:
  virtual ~partUrlSource() = default;

  // True when the part has no URL, or its URL expires within the margin of the URL helpers
  // by the source's clock: checked right before the part is sent, so that no part goes out
  // with a URL that dies on the way.
  bool IsExpired(const model::TransferPart& part) const;

  // Fresh URLs for the to-do parts from position `index` on (at most `most` of them), in one
  // call; all take the expiry of the first URL.
  base::Error Refresh(const base::Context& ctx, model::TransferTask& task, size_t index,
                      size_t most = kMaxPartsPerUrlRequest) const;
  // A fresh URL for `part` alone (the drive form sends the part's SHA-1 state with it). Safe
  // on a sender thread while others send: it writes this part only.
  base::Error RefreshPart(const base::Context& ctx, const model::TransferTask& task,
                          const model::PartPtr& part) const;

  // What the service gave for one part asked for.
  struct grant {
    std::string url;
    std::string internalUrl;
  };
  // The reply's entries, in the order of the parts asked for; an empty one changes nothing.
  using grants = std::vector<std::optional<grant>>;

 protected:
  partUrlSource(std::shared_ptr<::zel::Zel> zel, const base::Clock& clock)
      : zel_(std::move(zel)), clock_(clock) {}

  // Refused before any call (the drive form wants the upload's ID).
  virtual base::Error check(const model::TransferTask& task) const = 0;
  // One call for the URLs of `parts`; `onePart` is the single-part form. A failed call is
  // logged here, as the form logs it, and given mapped.
  virtual base::Result<grants> ask(const base::Context& ctx, const model::TransferTask& task,
                                   const model::PartList& parts, bool onePart) const = 0;

  const std::shared_ptr<::zel::Zel> zel_;

 private:
  base::Error refresh(const base::Context& ctx, const model::TransferTask& task,
                      const model::PartList& parts, bool onePart) const;

  const base::Clock& clock_;
};

// The drive service's URLs: the upload's ID is required for a refresh, a single part is asked
// for with its SHA-1 state, and with the task's UseInternalUrl the internal URL is used.
std::unique_ptr<partUrlSource> NewDrivePartUrlSource(std::shared_ptr<::zel::Zel> zel,
                                                     const base::Clock& clock);
// The hosting service's URLs: one URL serves as both the URL and the internal URL.
std::unique_ptr<partUrlSource> NewHostingPartUrlSource(std::shared_ptr<::zel::Zel> zel,
                                                       const base::Clock& clock);

}  // namespace datatransfer::singlefiletransfer::zel::upload
