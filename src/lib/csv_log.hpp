#pragma once

namespace zelvorn {

// An open CSV log behind an 8192-byte buffer.
class CsvLog {
public:
    virtual ~CsvLog() = default;
};

}  // namespace zelvorn
