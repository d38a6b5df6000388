#include "app/entry.h"

int main(int argc, char** argv) {
  return cv::app::RunEntry(argc, argv, cv::app::ServeUnimplementedPlugin);
}
