// The messages the device sends on the signaling socket, as compact JSON
// in their member order.
#pragma once

#include <string>

extern const char* const kWsPingText;  // {"type":"ping","message":"keeplive"}
std::string ws_answer_message(const std::string& member_id, const std::string& sdp);
std::string ws_candidate_message(const std::string& member_id, const std::string& candidate,
                                 int sdp_mline_index, const std::string& sdp_mid);
