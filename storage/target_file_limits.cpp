#include "storage/target_file_limits.hpp"

#include "platform/json/writer.hpp"

namespace tolo {

ProviderError forward_configuration_changed_error() {
  return ProviderError{ErrorCode::recovery_required, std::string(kForwardChangedMessage), std::nullopt};
}

ProviderError forward_error_from_errno(int err) { return attach_error_source(forward_configuration_changed_error(), err); }

ProviderError forward_error_with_source(std::string source) {
  ProviderError error = forward_configuration_changed_error();
  error.source = std::move(source);
  return error;
}

ProviderError attach_error_source(ProviderError error, int err) {
  error.source = errno_text(err);
  return error;
}

Result<DesiredFile> make_desired_file(std::string content, std::uint32_t mode) {
  if ((mode & ~std::uint32_t{0377}) != target_file_limits::min_mode ||
      content.size() > target_file_limits::max_file_bytes)
    return std::unexpected(forward_configuration_changed_error());
  DesiredFile file;
  file.content_ = std::move(content);
  file.mode_ = mode;
  return file;
}

bool check_forward_path(std::string_view path) {
  if (path.empty() || path.size() > target_file_limits::max_path_bytes) return false;
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++components > target_file_limits::max_path_components) return false;
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> encode_bounded_json(const json::Value& value) {
  std::string out = json::to_compact(value);
  if (out.size() > target_file_limits::max_record_bytes) return std::unexpected(forward_configuration_changed_error());
  return out;
}

}  // namespace tolo
