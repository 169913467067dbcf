// Makes the local stack's broker ready for the suites: creates their topics (one partition each),
// then waits until the broker's group coordinator takes offset commits.
//
//   java -cp "LIB/*:CLASSES" StackKafkaSetup <bootstrap servers> <topic> [<topic>...]
//
// A new broker creates its offsets topic only when the first group request comes, and loads it
// after that: meanwhile commits are refused with COORDINATOR_LOAD_IN_PROGRESS. Java's admin
// client waits that out, but librdkafka's admin calls do not, so a suite whose first step sets a
// group's position failed on a stack that had just come up. Committing (and deleting) a probe
// group's position here, with the Java client's retries, leaves a coordinator that is loaded: the
// stack's broker has one offsets partition, so that coordinator serves every group.
// Exits 0 when ready, 1 with a message otherwise; every wait is bounded.
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;

import org.apache.kafka.clients.admin.Admin;
import org.apache.kafka.clients.admin.AdminClientConfig;
import org.apache.kafka.clients.admin.NewTopic;
import org.apache.kafka.clients.admin.TopicDescription;
import org.apache.kafka.clients.consumer.OffsetAndMetadata;
import org.apache.kafka.common.TopicPartition;
import org.apache.kafka.common.errors.TopicExistsException;

public final class StackKafkaSetup {
  private StackKafkaSetup() {}

  // Below the minute `stack/stack` gives the whole command, so that a time-out here is reported.
  private static final long DEADLINE_MS = 45_000;
  private static final String PROBE_GROUP = "stack-ready-probe";

  public static void main(String[] args) throws Exception {
    if (args.length < 2) {
      System.err.println(
          "usage: StackKafkaSetup <bootstrap servers> <topic>[:<partitions>] [<topic>[:<partitions>]...]");
      System.exit(2);
    }
    // A topic name cannot hold ":", so "name:N" asks for N partitions unambiguously.
    final String topic = args[1].split(":", 2)[0];
    final long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(DEADLINE_MS);
    final Properties props = new Properties();
    props.put(AdminClientConfig.BOOTSTRAP_SERVERS_CONFIG, args[0]);
    props.put(AdminClientConfig.DEFAULT_API_TIMEOUT_MS_CONFIG, (int) DEADLINE_MS);
    props.put(AdminClientConfig.REQUEST_TIMEOUT_MS_CONFIG, 10_000);
    try (Admin admin = Admin.create(props)) {
      for (int i = 1; i < args.length; i++) {
        final String[] spec = args[i].split(":", 2);
        final int partitions = spec.length == 2 ? Integer.parseInt(spec[1]) : 1;
        try {
          admin.createTopics(List.of(new NewTopic(spec[0], partitions, (short) 1))).all().get();
          System.out.println("created topic " + spec[0] + " with " + partitions + " partition(s)");
        } catch (ExecutionException e) {
          if (!(e.getCause() instanceof TopicExistsException)) throw e;
        }
      }

      // The commit below names the topic's partition: it must have a leader first.
      while (!hasLeader(admin, topic)) {
        if (System.nanoTime() > deadline) fail("partition 0 of " + topic + " has no leader");
        Thread.sleep(100);
      }

      final TopicPartition partition = new TopicPartition(topic, 0);
      admin.alterConsumerGroupOffsets(PROBE_GROUP, Map.of(partition, new OffsetAndMetadata(0)))
          .all()
          .get();
      admin.deleteConsumerGroups(List.of(PROBE_GROUP)).all().get();
      System.out.println("group coordinator ready");
    } catch (ExecutionException e) {
      fail(String.valueOf(e.getCause()));
    }
  }

  private static boolean hasLeader(Admin admin, String topic) throws Exception {
    try {
      final TopicDescription d =
          admin.describeTopics(List.of(topic)).allTopicNames().get().get(topic);
      return d != null && !d.partitions().isEmpty() && d.partitions().get(0).leader() != null;
    } catch (ExecutionException e) {
      return false;  // not in the metadata yet
    }
  }

  private static void fail(String why) {
    System.err.println("StackKafkaSetup: " + why);
    System.exit(1);
  }
}
