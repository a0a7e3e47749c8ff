// Owners for GStreamer objects, so that no early return leaks one.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A pipeline with its one reference: stopped and unreffed with its owner.
struct gst_pipeline_free {
    void operator()(GstElement* p) const
    {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
};
using gst_pipeline_ptr = std::unique_ptr<GstElement, gst_pipeline_free>;

// Elements in link order until a bin takes them: whatever no bin holds
// when the list goes is dropped. Declare it after the pipeline it fills,
// so that it goes first.
class gst_element_list {
public:
    gst_element_list() = default;
    gst_element_list(const gst_element_list&) = delete;
    gst_element_list& operator=(const gst_element_list&) = delete;
    ~gst_element_list()
    {
        for (GstElement* e : v_)
            if (e && !GST_OBJECT_PARENT(e))
                gst_object_unref(gst_object_ref_sink(e));
    }
    GstElement* add(GstElement* e)
    {
        v_.push_back(e);
        return e;
    }
    const std::vector<GstElement*>& items() const { return v_; }

private:
    std::vector<GstElement*> v_;
};

// A pulled sample with its buffer mapped for reading; unmapped and
// unreffed with its owner.
class gst_mapped_sample {
public:
    explicit gst_mapped_sample(GstSample* s) : sample_(s)
    {
        buf_ = s ? gst_sample_get_buffer(s) : nullptr;
        mapped_ = buf_ && gst_buffer_map(buf_, &map_, GST_MAP_READ);
    }
    ~gst_mapped_sample()
    {
        if (mapped_)
            gst_buffer_unmap(buf_, &map_);
        if (sample_)
            gst_sample_unref(sample_);
    }
    gst_mapped_sample(const gst_mapped_sample&) = delete;
    gst_mapped_sample& operator=(const gst_mapped_sample&) = delete;

    bool mapped() const { return mapped_; }
    const uint8_t* data() const { return map_.data; }
    size_t size() const { return map_.size; }
    GstClockTime pts() const { return GST_BUFFER_PTS(buf_); }
    GstSample* sample() const { return sample_; }

private:
    GstSample* sample_;
    GstBuffer* buf_ = nullptr;
    GstMapInfo map_{};
    bool mapped_ = false;
};
