#include "app/datasource_manage.h"
#include "app/entry.h"
#include "graphite/datasource.h"

int main(int argc, char** argv) {
  return cv::app::RunEntry(argc, argv, [](const cv::app::Flags& flags) {
    return cv::app::ManageDatasource("graphite", graphite::NewDatasource, {}, flags);
  });
}
