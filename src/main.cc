/*
 * Hands the command line to RunEntry with a callback that touches the render counter before
 * passing the Graphite factory to ManageDatasource.
 */
#include "app/datasource_manage.h"
#include "app/entry.h"
#include "graphite/datasource.h"
#include "metrics/plugin_metrics.h"

int main(int argc, char** argv) {
  return cv::app::RunEntry(argc, argv, [](const cv::app::Flags& flags) {
    cv::metrics::SharedRenderRequestsTotal();  // shown with 0 before the first data source
    return cv::app::ManageDatasource("graphite", graphite::NewDatasource, {}, flags);
  });
}
