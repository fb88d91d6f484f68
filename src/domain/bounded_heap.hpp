#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace lorvane::domain {

// Keeps the `capacity` best items offered so far in `heap`, the worst of them at the front;
// `better(a, b)` is true when a ranks before b. An item no better than the worst kept one
// is dropped, so among equals the first offered stays.
template <class T, class Better>
void offer_bounded(std::vector<T>& heap, std::size_t capacity, const T& item, Better better) {
    if (heap.size() < capacity) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end(), better);
    } else if (capacity > 0 && better(item, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.back() = item;
        std::push_heap(heap.begin(), heap.end(), better);
    }
}

}  // namespace lorvane::domain
