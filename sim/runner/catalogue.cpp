#include "sim/runner/catalogue.h"

#include "sim/bootdrv/boot_drivers.h"
#include "sim/dataclient/data_client.h"
#include "sim/dslseam/dsl_seam.h"
#include "sim/videoseam/video_redirector_seam.h"
#include "sim/workload/workload.h"
#include "src/cebusfilter/cebf_driver.h"
#include "src/ceplat/ceplat_state.h"
#include "src/cex/cex_state.h"
#include "platform/nt/driver.h"
#include "src/dgs/vlxdgs_driver.h"
#include "src/etx/vlxetx_driver.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/mon/mon.h"
#include "src/zicx/zicx.h"

namespace vlxsim {

const std::vector<sim::DriverSpec>& DriverCatalogue() {
    // Each driver joins this list as it is built.
    static const std::vector<sim::DriverSpec> catalogue = {
        {"VlxMon", [] { return std::make_unique<VlxMon>(); }},
        {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }},
        {"VlxZicx", [] { return std::make_unique<VlxZicx>(); }},
        {"VlxEtx", [] { return std::make_unique<VlxEtxDriver>(); }},
        {"VlxDgs", [] { return std::make_unique<VlxDgsDriver>(); }},
        {bootdrv::kDiskServiceName, [] { return std::make_unique<bootdrv::DiskBootDriverSeam>(); }},
        {bootdrv::kKeyboardServiceName, [] { return std::make_unique<bootdrv::KeyboardBootDriverSeam>(); }},
        {dslseam::kServiceName, [] { return std::make_unique<dslseam::DslClientSeam>(); }},
        {dataclient::kServiceName, [] { return std::make_unique<dataclient::DataClientStandIn>(); }},
        {workload::kResponderServiceName, [] { return workload::MakeResponder(); }},
        // A CE's: its operating system loads them when it starts, VlxCeBf, VlxCep32 and VlxCex in
        // that order (their registry's groups and tags).
        {"VlxCeBf", [] { return std::make_unique<VlxCeBfDriver>(); }},
        {"VlxCep32", [] { return std::make_unique<VlxCep32Driver>(); }},
        {"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }},
        // The video redirector's stand-in, the function driver of the transport's video child.
        {videoseam::kServiceName, [] { return videoseam::MakeVideoRedirectorSeam(); }},
        // The guest workload's client on the CE, after the transport.
        {workload::kRedirectorServiceName, [] { return workload::MakeRedirector(); }},
    };
    return catalogue;
}

}  // namespace vlxsim
