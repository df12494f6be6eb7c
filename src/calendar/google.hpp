#pragma once
namespace vorbellix::calendar::google {

// Retires the older Gmail calendar connection in the background.
void spawn_retire_gmail_connection();

}  // namespace vorbellix::calendar::google
