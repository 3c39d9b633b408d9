#pragma once

#include <exception>
#include <new>
#include <string>

namespace tandrel {

// Nothing may leave the engine's file operations: whatever is thrown becomes
// the reason of a failure, and the operation returns false.
template <class Body>
bool catching(std::string& error, Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown failure";
    }
    return false;
}

}  // namespace tandrel
