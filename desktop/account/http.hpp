#pragma once
// The gateway JSON client: one fresh HTTP exchange per call, no retries, no redirects, no proxy.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result/result.hpp"
#include "desktop/account/records.hpp"

namespace vtr::account {

inline constexpr std::size_t kMaxReplyBytes = 16'777'216;
inline constexpr std::size_t kMaxRequestBodyBytes = 8'388'608;

// A send that got no reply. `sent` is false only when the request surely did not reach the
// gateway (no client, unusable method, no connection).
struct NetworkError {
  bool sent = false;
  std::string message;
};

using HeaderMap = std::map<std::string, std::string>;

class Http {
 public:
  virtual ~Http() = default;
  // Every HTTP reply, whatever its status, is a Reply; only a failed exchange is a NetworkError.
  virtual vtr::Result<auth::Reply, NetworkError> send(const std::string& origin, const std::string& method,
                                                      const std::string& path, const std::optional<std::string>& bearer,
                                                      const std::optional<nlohmann::json>& body,
                                                      const HeaderMap& headers) = 0;
};

class NativeHttp : public Http {
 public:
  // The whole exchange's limit; only tests shorten it.
  explicit NativeHttp(std::chrono::milliseconds timeout = std::chrono::seconds(15)) : timeout_(timeout) {}

  // A body whose compact text exceeds kMaxRequestBodyBytes is refused with 413
  // "request_too_large" before anything is sent. Replies over kMaxReplyBytes give 502
  // "response_too_large", replies that are not JSON 502 "non_json_response", an empty reply null.
  // An integer beyond 64 bits is still JSON and is handed on as the nearest double.
  vtr::Result<auth::Reply, NetworkError> send(const std::string& origin, const std::string& method,
                                              const std::string& path, const std::optional<std::string>& bearer,
                                              const std::optional<nlohmann::json>& body,
                                              const HeaderMap& headers) override;

 private:
  std::chrono::milliseconds timeout_;
};

// RFC 9110 token: what an HTTP method may be made of.
bool is_method_token(std::string_view method);

}  // namespace vtr::account
