/*
 * Arranges engine tests around one scratch directory and one store connection. Observing a change,
 * admitting it and running SQL go through store(), so whichever comes first opens the store and
 * the others share it until close_store() drops it. request() only resolves the directory and
 * leaves the store closed.
 */
#include "forward/support/engine_fixture.hpp"

#include <gtest/gtest.h>

#include "forward/admission/admission.hpp"
#include "forward/records/context_records.hpp"
#include "storage/fs/target.hpp"

namespace tolo::test {

ForwardStore& EngineTarget::store() {
  if (!store_) {
    auto target = resolve_target_directory(dir.path(), kControl);
    EXPECT_TRUE(target.has_value());
    auto opened = open_forward_store(*target, kControl);
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }
  // The reference points into the optional, so it dangles after close_store().
  return *store_;
}

forward::ForwardRequest EngineTarget::request(std::string id) const {
  forward::ForwardRequest r;
  r.target = *resolve_target_directory(dir.path(), kControl);
  r.operation_id = std::move(id);
  r.plan_digest = "sha256:" + std::string(64, 'a');
  r.operation = "install";
  r.expected_target_digest = "sha256:" + std::string(64, 'b');
  return r;
}

forward::ForwardChange EngineTarget::change(std::string path, std::optional<std::string> content, unsigned mode) {
  auto before = forward::observe_target_entry(store(), path);
  EXPECT_TRUE(before.has_value()) << path;
  // The path is moved only after the observation and the failure message have used it.
  forward::ForwardChange c{std::move(path), before ? std::move(*before) : Observation{}, std::nullopt};
  c.before.content.clear();
  if (content) c.after = *make_desired_file(std::move(*content), mode);
  return c;
}

void EngineTarget::admit(const forward::ForwardRequest& request, const forward::ForwardChanges& changes,
                         std::string_view phase) {
  auto admitted = forward::run_forward_admission_transaction(
      store(), request, forward::context_to_json(forward::Context{}), changes, phase);
  // ASSERT_TRUE returns from this function alone; the calling test keeps running after a failed
  // admission.
  ASSERT_TRUE(admitted.has_value()) << admitted.error().display();
}

std::vector<std::string> EngineTarget::rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(store().connection(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> out;
  // A failed prepare leaves stmt null, which gives an empty result.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) {
      out.emplace_back("NULL");
      continue;
    }
    // SQLite returns a null pointer for a zero-length blob, so that becomes an empty string; the
    // explicit length keeps embedded zero bytes.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    out.emplace_back(data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))) : "");
  }
  sqlite3_finalize(stmt);
  return out;
}

void EngineTarget::exec(const std::string& sql) {
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(store().connection(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

std::string EngineTarget::control(std::string_view relative) const {
  // The result is relative to the target: "x" gives ".tolo-setup-system/x", and an empty argument
  // adds no slash.
  return std::string(kControl) + (relative.empty() ? "" : "/" + std::string(relative));
}

}  // namespace tolo::test
