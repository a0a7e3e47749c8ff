/*
 * Locks the shared push context's mutex, and copies the member id under it so that no caller keeps
 * a reference into shared state.
 */
#include "video/push_app.h"

void app_state_lock(webrtcpush_app* app) { app->lock.lock(); }
void app_state_unlock(webrtcpush_app* app) { app->lock.unlock(); }

std::optional<std::string> app_member_id_copy(webrtcpush_app* app)
{
    if (!app)
        return std::nullopt;
    std::lock_guard<std::mutex> lk(app->lock);
    if (app->member_id.empty())
        return std::nullopt;
    return app->member_id;
}
