// Compiled by the tests of the build, never linked. Each DROP case discards one value that the
// compiler must refuse under -Werror=unused-result; DROP=0 keeps every value and must compile.
#include "core/error.h"

namespace cv_dropped_result {

cv::Status check();
cv::Result<int> count();
cv::Error fault();
struct Store {
  virtual ~Store() = default;
  virtual cv::Result<std::string> Load(std::string_view key) = 0;
};

int use([[maybe_unused]] Store& store) {
#if DROP == 1
  check();
#elif DROP == 2
  count();
#elif DROP == 3
  fault();
#elif DROP == 4
  store.Load("key");
#elif DROP == 5
  [] {
    return check();
  }();
#else
  cv::IgnoreError(check(), "dropped on purpose, visibly");
  if (cv::Error e = fault(); e.Text().empty()) return 1;
  if (auto loaded = store.Load("key"); !loaded) return 2;
  auto n = count();
  return n ? *n : 0;
#endif
  return 0;
}

}  // namespace cv_dropped_result
