/*
 * Builds the device's signaling messages with json-glib. Each builder call sequence nests the
 * objects in a fixed member order, and one helper turns the finished builder into compact text and
 * releases every object used on the way.
 */
#include "video/signaling_messages.h"

#include <json-glib/json-glib.h>

const char* const kWsPingText = "{\"type\":\"ping\",\"message\":\"keeplive\"}";

namespace {
// Takes over the builder: after the call b has been unreffed, so callers must not touch it again.
// The generator is left at its default, non-pretty output, which gives compact JSON.
std::string generate(JsonBuilder* b)
{
    JsonNode* root = json_builder_get_root(b);
    JsonGenerator* g = json_generator_new();
    json_generator_set_root(g, root);
    char* text = json_generator_to_data(g, nullptr);
    std::string out = text;
    g_free(text);
    g_object_unref(g);
    // json_builder_get_root hands back a node the caller owns, so it is released together with the
    // generator and the builder.
    json_node_unref(root);
    g_object_unref(b);
    return out;
}
}  // namespace

std::string ws_answer_message(const std::string& member_id, const std::string& sdp)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "memberId");
    json_builder_add_string_value(b, member_id.c_str());
    json_builder_set_member_name(b, "description");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "type");
    json_builder_add_string_value(b, "answer");
    json_builder_set_member_name(b, "sdp");
    json_builder_add_string_value(b, sdp.c_str());
    json_builder_end_object(b);
    json_builder_end_object(b);
    return generate(b);
}

std::string ws_candidate_message(const std::string& member_id, const std::string& candidate,
                                 int sdp_mline_index, const std::string& sdp_mid)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "memberId");
    json_builder_add_string_value(b, member_id.c_str());
    json_builder_set_member_name(b, "candidate");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "candidate");
    json_builder_add_string_value(b, candidate.c_str());
    json_builder_set_member_name(b, "sdpMLineIndex");
    json_builder_add_int_value(b, sdp_mline_index);
    json_builder_set_member_name(b, "sdpMid");
    // An empty mid is sent as "0". For example, a candidate with sdp_mid "" and index 1 goes out
    // as sdpMid "0" with sdpMLineIndex 1.
    json_builder_add_string_value(b, sdp_mid.empty() ? "0" : sdp_mid.c_str());
    json_builder_end_object(b);
    json_builder_end_object(b);
    return generate(b);
}

