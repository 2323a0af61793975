#pragma once

namespace zelvorn {

// The MQTT client's request queue and its event loop's shutdown signal.
class MqttHandle {
public:
    virtual ~MqttHandle() = default;
};

}  // namespace zelvorn
