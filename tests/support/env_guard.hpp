#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lorvane::test {

// Empties the process environment for the life of the guard and restores it afterwards,
// so a test sees only the variables it sets.
class IsolatedEnv {
  public:
    IsolatedEnv();
    ~IsolatedEnv();
    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace lorvane::test
