// The floor of the Python exchange benchmark (python_exchange.py): the same
// addition made from C++ in the same process, timed over `count` exchanges on
// held pipes, or over `count` commands that open and close them as the window
// does. Built only with the benchmarks.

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

class FloorBoard {
public:
    FloorBoard(const std::string& setting, const std::string& path)
    {
        std::vector<brenvo::SettingProblem> problems;
        library_ = std::make_unique<brenvo::UsbLibrary>(brenvo::makeSources(brenvo::parseBoardsSetting(setting, problems)));
        std::vector<brenvo::Failure> failures;
        const auto boards = brenvo::chooseBoards(*library_, brenvo::BoardChoice{{}, {}, path}, false, failures);
        if (!problems.empty() || boards.size() != 1)
            throw std::runtime_error("no single board at " + path);
        instance_ = boards.front().instance;
    }

    // Seconds for `count` exchanges on pipes held throughout, each checked.
    double time(int count)
    {
        const py::gil_scoped_release released;
        brenvo::BoardPipes pipes(*library_, instance_);
        if (!pipes.opened().ok())
            throw std::runtime_error("the pipes did not open");
        return timed(count, [&] { return pipes.add(2, 3); });
    }

    // Seconds for `count` commands that open the pipes, exchange and close them.
    double timeCommands(int count)
    {
        const py::gil_scoped_release released;
        return timed(count, [&] { return brenvo::additionCommand(*library_, instance_, 2, 3); });
    }

private:
    template <typename Exchange>
    static double timed(int count, Exchange exchange)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const auto result = exchange();
            if (!result.ok() || result.sum != 5)
                throw std::runtime_error("an exchange failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::unique_ptr<brenvo::UsbLibrary> library_;
    std::uint32_t instance_ = 0;
};

}  // namespace

PYBIND11_MODULE(brenvo_bench_floor, module)
{
    py::class_<FloorBoard>(module, "FloorBoard")
        .def(py::init<const std::string&, const std::string&>())
        .def("time", &FloorBoard::time)
        .def("time_commands", &FloorBoard::timeCommands);
}
