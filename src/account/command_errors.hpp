#pragma once
// The one failure shape of the commands that work on the signed-in account's own records: a short
// machine code and a finished English sentence, sent as {"code", "message"}. The page picks its
// reaction by the code and shows the sentence unchanged.
#include <string_view>

#include "account/api.hpp"
#include "core/json.hpp"

namespace vorbellix::account::commands {

// The public web site of the account service, named in the e-mail confirmation sentence.
#ifndef VX_ACCOUNT_SITE_DOMAIN
#define VX_ACCOUNT_SITE_DOMAIN "vorbellix.com"
#endif
inline constexpr std::string_view kAccountSiteDomain = VX_ACCOUNT_SITE_DOMAIN;

enum class AccountCommandError {
  Disabled,
  Offline,
  SignedOut,
  Keychain,
  Unexpected,
  Server,
  RateLimited,
  Browser,
  EmailUnverified,
  InvalidName,
  EmailMismatch,
  DeletionPending,
  NotDeleting,
  AvatarType,
  AvatarTooLarge,
  AvatarUnreadable,
  InvalidFeedback,
  ImageType,
  ImageTooLarge,
  ImageDimensions,
  ImageUnreadable,
};

// Which account-service request failed: the same status means different things for each.
enum class AccountOp { UpdateMe, DeleteMe, UndeleteMe, Feedback, Other };

std::string_view error_code(AccountCommandError e);
std::string error_message(AccountCommandError e);
// {"code": ..., "message": ...}, in this order.
core::json::OrderedJson error_json(AccountCommandError e);
// The error's JSON as the rejection text the page receives.
std::string error_text(AccountCommandError e);
AccountCommandError classify_api_error(AccountOp op, api::ApiError error);

}  // namespace vorbellix::account::commands
