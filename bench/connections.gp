# Throughput and memory against the number of connections, per way of receiving.
# gnuplot -e "data='...'; out='...'" bench/connections.gp
set terminal svg size 1200,480 dynamic noenhanced font "sans,11"
set output out
set multiplot layout 1,2
set logscale x
set xrange [0.8:12500]
set xlabel "connections"
set key top right font "sans,9"
set grid
set title "64-byte messages/s, every connection streaming"
set ylabel "million messages/s"
plot data using 1:($4/1e6) with linespoints title "thread per manager", \
     data using 1:($5/1e6) with linespoints title "receive service, 4 threads"
set title "Memory per idle connection"
set ylabel "KiB"
plot data using 1:($2/1024) with linespoints title "thread per manager", \
     data using 1:($3/1024) with linespoints title "receive service, 4 threads"
unset multiplot
