#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"

#include <memory>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/common/runtime/error.h"

namespace tolvan::indexcache {

namespace {

// The root collator with numeric ordering, built once; each call works on
// a clone of its own (a collator's settings are per object).
const icu::Collator& Prototype() {
  static std::unique_ptr<icu::Collator> proto = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !c) throw Error(std::string("root collator: ") + u_errorName(status));
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) throw Error(std::string("numeric collation: ") + u_errorName(status));
    return c;
  }();
  return *proto;
}

}  // namespace

std::vector<std::string> NaturalSortKeys(const std::vector<std::string_view>& names) {
  std::unique_ptr<icu::Collator> coll(Prototype().clone());
  std::vector<std::string> keys;
  keys.reserve(names.size());
  std::string buf(64, '\0');
  for (auto n : names) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(n.data(), static_cast<int32_t>(n.size())));
    int32_t len = coll->getSortKey(s, reinterpret_cast<uint8_t*>(buf.data()), static_cast<int32_t>(buf.size()));
    if (len > static_cast<int32_t>(buf.size())) {
      buf.resize(static_cast<size_t>(len));
      len = coll->getSortKey(s, reinterpret_cast<uint8_t*>(buf.data()), len);
    }
    // The key ends with a zero byte, which the bytewise comparison does not need.
    keys.emplace_back(buf.data(), len > 0 ? static_cast<size_t>(len - 1) : 0);
  }
  return keys;
}

}  // namespace tolvan::indexcache
