// The floor of the Python exchange benchmark (python_exchange.py): the same
// addition exchange made from C++ in the same process, on held pipes, timed
// over `count` exchanges. Built only with the benchmarks.

#include "BoardChoice.h"
#include "BoardCommands.h"
#include "BoardsSetting.h"
#include "UsbLibrary.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

class HeldBoard {
public:
    HeldBoard(const std::string& setting, const std::string& path)
    {
        std::vector<brenvo::SettingProblem> problems;
        library_ = std::make_unique<brenvo::UsbLibrary>(brenvo::makeSources(brenvo::parseBoardsSetting(setting, problems)));
        std::vector<brenvo::Failure> failures;
        const auto boards = brenvo::chooseBoards(*library_, brenvo::BoardChoice{{}, {}, path}, false, failures);
        if (!problems.empty() || boards.size() != 1)
            throw std::runtime_error("no single board at " + path);
        pipes_ = std::make_unique<brenvo::BoardPipes>(*library_, boards.front().instance);
        if (!pipes_->opened().ok())
            throw std::runtime_error("the pipes of " + path + " did not open");
    }

    // Seconds for `count` exchanges, each checked.
    double time(int count)
    {
        const py::gil_scoped_release released;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const auto result = pipes_->add(2, 3);
            if (!result.ok() || result.sum != 5)
                throw std::runtime_error("an exchange failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::unique_ptr<brenvo::UsbLibrary> library_;
    std::unique_ptr<brenvo::BoardPipes> pipes_;
};

}  // namespace

PYBIND11_MODULE(brenvo_bench_floor, module)
{
    py::class_<HeldBoard>(module, "HeldBoard")
        .def(py::init<const std::string&, const std::string&>())
        .def("time", &HeldBoard::time);
}
