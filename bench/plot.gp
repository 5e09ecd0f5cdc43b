# Throughput against payload size, one line per system, one panel per transport.
# gnuplot -e "unixdata='...'; tcpdata='...'; out='...'" bench/plot.gp
set terminal svg size 1200,520 dynamic noenhanced font "sans,11"
set output out
set multiplot layout 1,2
set logscale xy
set xrange [12:1.4e6]
set xtics ("16 B" 16, "64 B" 64, "1 KiB" 1024, "16 KiB" 16384, "1 MiB" 1048576)
set xlabel "payload"
set ylabel "MB/s, sender thread to consumer thread"
set key top left font "sans,9"
set grid
set datafile columnheaders
columns = int(system("head -1 " . unixdata . " | grep -o '\"[^\"]*\"' | wc -l"))
set title "AF_UNIX socket pair (peers over ipc)"
plot for [i=2:columns+1] unixdata using 1:i with linespoints title columnhead(i)
set title "TCP on 127.0.0.1"
plot for [i=2:columns+1] tcpdata using 1:i with linespoints title columnhead(i)
unset multiplot
