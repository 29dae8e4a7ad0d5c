// The digest of the shipped child that a start reads to tell whether the installed child is that
// copy, against coreutils' sha256sum over the same files.
//
//   tessavinbundle-bench-digest [FOLDER] [--rounds N]
// FOLDER defaults to the demo's shipped child beside this executable (resources/compiled/linux).
// Then the change stamps that a start compares instead while the installed child's record holds
// them (ShippedStamps). Prints one JSON line per measurement: the median and fastest round in milliseconds of
// wall time and of processor time (which a machine busy with other work moves less), the bytes read and the
// rate.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include "bundle/child_install.h"

namespace {
struct Rounds {
    std::vector<double> Ms;
    double Median() {
        std::sort(Ms.begin(), Ms.end());
        return Ms[Ms.size() / 2];
    }
    double Fastest() { return *std::min_element(Ms.begin(), Ms.end()); }
};

double threadCpuMs() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

double childrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void print(const char* what, Rounds& wall, Rounds& cpu, qint64 bytes) {
    const double median = wall.Median();
    const double cpuMedian = cpu.Median();
    std::printf(
        "{\"measure\": \"%s\", \"rounds\": %zu, \"medianMs\": %.2f, \"fastestMs\": %.2f, "
        "\"cpuMedianMs\": %.2f, \"cpuFastestMs\": %.2f, \"bytes\": %lld, \"mibPerCpuSecond\": %.0f}\n",
        what, wall.Ms.size(), median, wall.Fastest(), cpuMedian, cpu.Fastest(), static_cast<long long>(bytes),
        double(bytes) / (1024.0 * 1024.0) / (cpuMedian / 1000.0));
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    int roundCount = 15;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--rounds"));
        at >= 0 && at + 1 < arguments.size()) {
        roundCount = std::max(1, arguments.at(at + 1).toInt());
        arguments.remove(at, 2);
    }
    const QString folder = arguments.isEmpty() ? QCoreApplication::applicationDirPath() +
                                                     QStringLiteral("/resources/compiled/linux")
                                               : arguments.first();
    if (!QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "no folder %s\n", qPrintable(folder));
        return 2;
    }
    QStringList files;
    qint64 bytes = 0;
    for (QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        files << it.next();
        bytes += it.fileInfo().size();
    }

    Rounds ours, oursCpu, reference, referenceCpu;
    for (int round = 0; round < roundCount; ++round) {
        QElapsedTimer clock;
        clock.start();
        double cpu = threadCpuMs();
        const TessavinBundle::ShippedContent content = TessavinBundle::ReadShippedContent(folder);
        oursCpu.Ms.push_back(threadCpuMs() - cpu);
        ours.Ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (content.Digest.isEmpty())
            return 1;

        QProcess sum;
        cpu = childrenCpuMs();
        clock.restart();
        sum.start(QStringLiteral("sha256sum"), files);
        if (!sum.waitForFinished(60000) || sum.exitCode() != 0)
            return 1;
        reference.Ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        referenceCpu.Ms.push_back(childrenCpuMs() - cpu);
    }
    print("ReadShippedContent", ours, oursCpu, bytes);
    print("sha256sum", reference, referenceCpu, bytes);
    // What a start does instead while the record's stamps match: the stamps alone, no file read.
    Rounds stamps, stampsCpu;
    for (int round = 0; round < roundCount; ++round) {
        QElapsedTimer clock;
        clock.start();
        const double cpu = threadCpuMs();
        if (TessavinBundle::ShippedStamps(folder).isEmpty())
            return 1;
        stampsCpu.Ms.push_back(threadCpuMs() - cpu);
        stamps.Ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    print("ShippedStamps", stamps, stampsCpu, bytes);
    return 0;
}
