// Kernel launch of the CPU stand-in: the replacement for `kernel<<<grid,
// block, 0, stream>>>(args...)`. Included by cuda_runtime.h.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cudahost/kernel_args.h"

namespace cudahost {
namespace detail {

// One launch's kernel and its captured arguments. run_thread() calls the
// kernel once for the current GPU thread; every call receives fresh copies
// of the arguments, as every GPU thread does. pointers() lists the non-null
// data pointers among the arguments (see cudahost/kernel_args.h), which the
// launch checks against the live device allocations.
class KernelBody {
public:
    explicit KernelBody(const void* kernel) : kernel_(kernel) {}
    virtual ~KernelBody() = default;
    virtual void run_thread() const = 0;
    const void* kernel() const { return kernel_; }
    const std::vector<const void*>& pointers() const { return pointers_; }

protected:
    std::vector<const void*> pointers_;

private:
    const void* kernel_;
};

template <class Kernel, class Tuple>
class KernelBodyImpl final : public KernelBody {
public:
    KernelBodyImpl(Kernel kernel, Tuple&& args)
        : KernelBody(reinterpret_cast<const void*>(kernel)), kernel_(kernel), args_(std::move(args)) {
        kernel_args::PointerCollector collect{pointers_};
        std::apply([&collect](const auto&... arg) { (collect(arg), ...); }, args_);
    }
    void run_thread() const override { std::apply(kernel_, args_); }

private:
    Kernel kernel_;
    Tuple args_;
};

// Validates the configuration and the argument pointers, records the launch
// and runs (or, in deferred mode, queues) it. Errors go to the calling
// thread's last error.
CUDAHOST_API void launch_body(const char* name, dim3 grid, dim3 block, cudaStream_t stream,
                              std::unique_ptr<KernelBody> body);

}  // namespace detail

// Starts `kernel` over grid x block with the given arguments, converted to
// the kernel's parameter types and captured by value.
template <typename... Params, typename... Args>
void launch(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
            Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    using Tuple = std::tuple<std::decay_t<Params>...>;
    using Body = detail::KernelBodyImpl<void (*)(Params...), Tuple>;
    detail::launch_body(name, grid, block, stream,
                        std::make_unique<Body>(kernel, Tuple(std::forward<Args>(args)...)));
}

}  // namespace cudahost
