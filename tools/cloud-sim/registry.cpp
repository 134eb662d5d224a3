/*
 * Keeps the simulated cloud's boxes, their peripherals and the request counts in memory. Each
 * public Registry call holds mutex_ for its whole length, while the private helpers at the end
 * take no lock and rely on the caller's. A box starts without a token, and Attach gives it the one
 * that Poll then hands out and Authorize compares. Records are never erased, only marked
 * forgotten, because a box's id is its position in boxes_ plus one.
 */
#include "cloud-sim/registry.hpp"

#include <algorithm>
#include <iterator>

namespace cloudsim {
namespace {

// The code is copied by hand from a printed slip into the back office, so
// letters and digits that read alike (O and 0, I and 1) are left out.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 32 characters in 8 places give 32^8, about 1.1 trillion codes, so a clash is rare but still
// checked for.
constexpr std::size_t kCodeLength = 8;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTokenLength = 40;

}  // namespace

// The pointer leads into this view's own boxes, so it must not outlive the view.
const BoxView* StateView::Find(KelbixId kelbix_id) const {
  auto box = std::ranges::find(boxes, kelbix_id, &BoxView::kelbix_id);
  return box == boxes.end() ? nullptr : &*box;
}

void Registry::Count(Operation operation) {
  std::lock_guard lock(mutex_);
  switch (operation) {
    case Operation::kPostKelbixes:
      ++counts_.post_kelbixes;
      break;
    case Operation::kPostKelbixesToken:
      ++counts_.post_kelbixes_token;
      break;
    case Operation::kPostKelbixesPeripherals:
      ++counts_.post_kelbixes_peripherals;
      break;
    case Operation::kUnrouted:
      ++counts_.unrouted;
      break;
  }
}

NewBox Registry::RegisterBox() {
  std::lock_guard lock(mutex_);
  Box box;
  // Taken before the push_back: the first box gets 1, and with two stored the next gets 3.
  // Forgotten boxes still count, so no id comes twice.
  box.view.kelbix_id = static_cast<KelbixId>(boxes_.size()) + 1;
  box.view.device_identifier = DeviceIdentifier();
  box.view.activation_code = UniqueActivationCode();
  boxes_.push_back(box);
  return {box.view.kelbix_id, box.view.device_identifier, box.view.activation_code};
}

PollAnswer Registry::Poll(KelbixId kelbix_id, std::string_view device_identifier) const {
  std::lock_guard lock(mutex_);
  const Box* box = FindBox(kelbix_id);
  // An unknown id, a forgotten box and a wrong device identifier all get the same default answer.
  if (box == nullptr || box->view.device_identifier != device_identifier) return {};
  if (box->token.empty()) return {PollAnswer::Kind::kPending, ""};
  return {PollAnswer::Kind::kAttached, box->token};
}

std::optional<KelbixId> Registry::Attach(std::string_view activation_code) {
  std::lock_guard lock(mutex_);
  auto box = std::ranges::find_if(boxes_, [&](const Box& b) {
    return !b.forgotten && b.view.activation_code == activation_code;
  });
  if (box == boxes_.end()) return std::nullopt;
  // Only the first attach makes a token; a new one here would shut out a box already using the
  // old.
  if (box->token.empty()) box->token = RandomText(kTokenAlphabet, kTokenLength);
  return box->view.kelbix_id;
}

bool Registry::Forget(KelbixId kelbix_id) {
  std::lock_guard lock(mutex_);
  Box* box = FindBox(kelbix_id);
  if (box == nullptr) return false;
  box->forgotten = true;
  return true;
}

Access Registry::Authorize(KelbixId kelbix_id, std::string_view token) const {
  std::lock_guard lock(mutex_);
  const Box* box = FindBox(kelbix_id);
  // Decided before the token is compared, so a forgotten box is unknown even with its former
  // token.
  if (box == nullptr) return Access::kUnknownBox;
  // A box that is not attached has no token, and no token opens it.
  if (box->token.empty() || box->token != token) return Access::kDenied;
  return Access::kGranted;
}

// Peripherals are matched by identifier within one box. Registering the same one twice keeps its
// id, takes the later name and type, and leaves registrations at 2. New ids come from one counter
// shared by all boxes.
std::optional<PeripheralView> Registry::RegisterPeripheral(KelbixId kelbix_id,
                                                           const PeripheralRequest& request) {
  std::lock_guard lock(mutex_);
  Box* box = FindBox(kelbix_id);
  if (box == nullptr) return std::nullopt;
  auto& peripherals = box->view.peripherals;
  auto known = std::ranges::find(peripherals, request.identifier, &PeripheralView::identifier);
  if (known == peripherals.end()) {
    peripherals.push_back({++last_peripheral_id_, request.identifier, "", "", 0});
    // push_back may have moved the elements, so the iterator is taken afresh.
    known = std::prev(peripherals.end());
  }
  known->name = request.name;
  known->type = request.type;
  ++known->registrations;
  return *known;
}

StateView Registry::Snapshot() const {
  std::lock_guard lock(mutex_);
  StateView state;
  for (const Box& box : boxes_) {
    if (box.forgotten) continue;
    BoxView& view = state.boxes.emplace_back(box.view);
    // Attach sets only the token, so both flags are worked out here, on the copy.
    view.attached = !box.token.empty();
    view.has_token = !box.token.empty();
  }
  state.requests = counts_;
  return state;
}

std::optional<std::string> Registry::TokenOf(KelbixId kelbix_id) const {
  std::lock_guard lock(mutex_);
  const Box* box = FindBox(kelbix_id);
  if (box == nullptr || box->token.empty()) return std::nullopt;
  return box->token;
}

// With three boxes, ids 1 to 3 give 0 to 2, while 0 and 4 give nothing.
std::optional<std::size_t> Registry::Index(KelbixId kelbix_id) const {
  if (kelbix_id < 1 || kelbix_id > static_cast<KelbixId>(boxes_.size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(kelbix_id - 1);
}

Registry::Box* Registry::FindBox(KelbixId kelbix_id) {
  auto index = Index(kelbix_id);
  return index && !boxes_[*index].forgotten ? &boxes_[*index] : nullptr;
}

const Registry::Box* Registry::FindBox(KelbixId kelbix_id) const {
  auto index = Index(kelbix_id);
  return index && !boxes_[*index].forgotten ? &boxes_[*index] : nullptr;
}

std::string Registry::RandomText(std::string_view alphabet, std::size_t length) {
  // Both bounds are inclusive, hence the minus one; the alphabet must not be empty.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(random_)];
  return text;
}

std::string Registry::UniqueActivationCode() {
  for (;;) {
    std::string code = RandomText(kCodeAlphabet, kCodeLength);
    // Forgotten boxes are searched too, which keeps their codes from being reissued.
    bool taken =
        std::ranges::any_of(boxes_, [&](const Box& b) { return b.view.activation_code == code; });
    if (!taken) return code;
  }
}

// Shaped like a UUID (8-4-4-4-12 hexadecimal digits), as device identifiers
// usually are.
std::string Registry::DeviceIdentifier() {
  // The last group takes everything from position 20, so 32 digits leave it exactly 12.
  std::string hex = RandomText(kHexDigits, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace cloudsim
