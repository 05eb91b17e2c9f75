/*
 * Checks how stored vectors are scored against a query, ranked and turned into the JSON a search
 * answers. The first tests build small indexes by hand and call the scoring directly, using
 * vectors whose cosine to (1, 0) is chosen in advance; a larger random index compares the fast
 * scoring with the plain loop bit for bit. The last group goes through the app instead: a saved
 * configuration points to a fake model server, the query is embedded there, and the published
 * index is searched with the reply.
 */
#include "knowledge/knowledge_base.hpp"

#include "core/json.hpp"
#include "knowledge_test_support.hpp"
#include "settings/config.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_app.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

namespace kestrune {
namespace {

    // Reduces the hits to their positions in the index, so that ties can be told apart even when
    // score and text are equal.
    std::vector<std::size_t> hit_order(const RagIndex& index, const std::vector<float>& query, std::size_t limit = 5)
    {
        std::vector<std::size_t> order;
        for (const ScoredHit& hit : index.best(query, limit))
            order.push_back(hit.index);
        return order;
    }

    RagEntry entry_with(std::vector<float> vector, std::string text = "t", std::string source = "s")
    {
        return RagEntry { std::move(vector), std::move(text), std::move(source), 1 };
    }

    // A unit vector at the given cosine to (1, 0).
    std::vector<float> at_cosine(float c)
    {
        // The length is 1 because c² + (1 - c²) = 1, and the product with (1, 0) is just c. For
        // 0.8 this is about (0.8, 0.6). c must lie between -1 and 1, or the root is not a number.
        return { c, std::sqrt(1.0f - c * c) };
    }

    TEST(CosineSimilarity, EdgeCases)
    {
        const std::vector<float> q = { 1.0f, 2.0f, 3.0f };
        EXPECT_NEAR(cosine_similarity(q, q), 1.0f, 1e-6f);
        // Exact equality is right here: flipping every sign of one vector flips the sign of each
        // product and leaves the lengths alone, so no rounding differs.
        EXPECT_EQ(cosine_similarity(q, std::vector<float> { -1.0f, -2.0f, -3.0f }), -cosine_similarity(q, q));
        EXPECT_EQ(cosine_similarity(q, std::vector<float> { 0.0f, 0.0f, 0.0f }), 0.0f);
        EXPECT_EQ(cosine_similarity(std::vector<float> { 0.0f, 0.0f, 0.0f }, q), 0.0f);
        // Vectors of different lengths score 0 and are not compared over their common part, which
        // would give a meaningless number when the embedding model has changed.
        EXPECT_EQ(cosine_similarity(q, std::vector<float> { 1.0f, 2.0f }), 0.0f);
        EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
        EXPECT_EQ(cosine_similarity(std::vector<float> { 1.0f, 0.0f }, std::vector<float> { 0.0f, 5.0f }), 0.0f);
    }

    TEST(Search, EqualScoresKeepTheIndexOrder)
    {
        const float scores[] = { 0.9f, 0.5f, 0.9f, 0.1f, 0.5f, 0.7f, 0.9f };
        std::vector<RagEntry> entries;
        for (float s : scores)
            entries.push_back(entry_with(at_cosine(s)));
        const auto index = make_rag_index(entries);
        // 0.9 stands at 0, 2 and 6, 0.7 at 5, and 0.5 at 1 and 4. The limit of 5 falls inside the
        // last tie, so keeping the earlier entry decides that 1 stays and 4 is left out.
        EXPECT_EQ(hit_order(*index, { 1.0f, 0.0f }), (std::vector<std::size_t> { 0, 2, 6, 5, 1 }));
        // A limit above the seven entries returns them all and is no error.
        EXPECT_EQ(hit_order(*index, { 1.0f, 0.0f }, 10), (std::vector<std::size_t> { 0, 2, 6, 5, 1, 4, 3 }));
    }

    // The zero vector, the one with three values and the empty one all score 0, so they keep their
    // index order between the positive entry (about 0.71) and the negative one (-1).
    TEST(Search, ZeroAndMismatchedVectorsScoreZeroAboveNegativeOnes)
    {
        const auto index = make_rag_index({
            entry_with({ -1.0f, 0.0f }, "negative"),
            entry_with({ 0.0f, 0.0f }, "zero"),
            entry_with({ 1.0f, 0.0f, 0.0f }, "other model"),
            entry_with({ 1.0f, 1.0f }, "positive"),
            entry_with({}, "empty"),
        });
        const auto hits = index->best(std::vector<float> { 1.0f, 0.0f }, 5);
        std::vector<std::string> texts;
        for (const ScoredHit& hit : hits)
            texts.emplace_back(index->text(hit.index));
        EXPECT_EQ(texts, (std::vector<std::string> { "positive", "zero", "other model", "empty", "negative" }));
        EXPECT_EQ(hits[1].score, 0.0f);
        EXPECT_EQ(hits[4].score, -1.0f);
        // An empty query scores every entry 0.
        for (const ScoredHit& hit : index->best({}, 5))
            EXPECT_EQ(hit.score, 0.0f);
    }

    TEST(Search, ScoresEqualTheStraightforwardComputationBitForBit)
    {
        // Blocks of one length are scored side by side; blocks that mix lengths, zero vectors and a last partial
        // block go their own ways. Every score must still be exactly the plain loop's.
        std::mt19937 random(11);
        std::normal_distribution<float> normal(0.0f, 0.3f);
        auto random_vector = [&](std::size_t n) {
            std::vector<float> v(n);
            for (float& x : v)
                x = normal(random);
            return v;
        };
        std::vector<RagEntry> entries;
        for (int i = 0; i < 1000; ++i) {
            std::size_t dims = 768;
            // Half the query's length, so these entries must score 0 while standing among entries
            // of full length.
            if (i % 97 == 5)
                dims = 384;
            std::vector<float> v = random_vector(dims);
            if (i % 131 == 7)
                std::fill(v.begin(), v.end(), 0.0f);
            // A copy of the entry before gives an exact tie, which the order check at the end of
            // each round needs. The copy may itself be of the short kind: 103 repeats 102.
            if (i % 50 == 3 && i > 0)
                v = entries[static_cast<std::size_t>(i) - 1].vector; // ties
            entries.push_back(entry_with(std::move(v), std::to_string(i)));
        }
        entries.resize(1000 - 7); // a last block that is not full
        const auto index = make_rag_index(entries);
        // Every register width this processor runs, not only the one searches pick.
        const std::vector<std::size_t> widths = scoring_widths();
        // With no widths the inner loop below would check nothing and still pass.
        ASSERT_FALSE(widths.empty());
        for (int round = 0; round < 3; ++round) {
            const std::vector<float> query = random_vector(768);
            std::vector<float> reference(entries.size());
            // The reference comes from the one-pair function, not from the index, so a mistake in
            // how the index lays out its vectors shows up as well.
            for (std::size_t i = 0; i < entries.size(); ++i)
                reference[i] = cosine_similarity(query, entries[i].vector);
            std::vector<float> fast(index->size());
            index->score(query, fast);
            // Bits are compared because == would take -0.0 for 0.0, and a tolerance could let a
            // different order of additions through.
            for (std::size_t i = 0; i < entries.size(); ++i)
                ASSERT_EQ(float_bits(fast[i]), float_bits(reference[i])) << "entry " << i;
            for (std::size_t width : widths) {
                std::vector<float> scores(index->size());
                index->score_at_width(query, scores, width);
                for (std::size_t i = 0; i < entries.size(); ++i)
                    ASSERT_EQ(float_bits(scores[i]), float_bits(reference[i])) << "entry " << i << ", width " << width;
            }
            std::vector<std::size_t> order(entries.size());
            std::iota(order.begin(), order.end(), 0);
            // A stable sort by falling score is the simplest statement of the ranking rule: equal
            // scores stay in index order.
            std::stable_sort(
                order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return reference[a] > reference[b]; });
            // 5 is the default limit of hit_order, which the next line relies on.
            order.resize(5);
            EXPECT_EQ(hit_order(*index, query), order);
        }
    }

    TEST(Search, ScoresThatAreNotANumberRankLastAndAreWrittenNull)
    {
        // Squares beyond the float range make infinity / infinity.
        const auto index = make_rag_index({ entry_with({ 1e30f, 1e30f }, "huge"), entry_with({ 1.0f, -1.0f }, "neg") });
        const nlohmann::json hits = search_index(*index, std::vector<float> { 1e30f, 1e30f });
        ASSERT_EQ(hits.size(), 2U);
        EXPECT_EQ(hits[0]["text"], "neg");
        // The value itself must be null. A NaN stored as a number would also be written as null,
        // but is_null would be false for it.
        EXPECT_TRUE(hits[1]["score"].is_null());
        EXPECT_EQ(write_json_compact(hits[1]), R"({"score":null,"source":"s","text":"huge"})");
    }

    TEST(Search, HitsAsTheModelReadsThem)
    {
        const auto index = make_rag_index({ entry_with(at_cosine(0.8f), "chunk \"a\"", "docs/a.md") });
        // A 32-bit 0.8 widened exactly; a score of 0 as a float.
        const nlohmann::json hit = hit_to_json(0.8f, *index, 0);
        // No float is exactly 0.8; the nearest one, widened to double, prints as
        // 0.800000011920929. The keys come out in alphabetical order, and the quotes in the chunk
        // are escaped.
        EXPECT_EQ(write_json_compact(hit), R"({"score":0.800000011920929,"source":"docs/a.md","text":"chunk \"a\""})");
        EXPECT_EQ(write_json_compact(hit_to_json(0.0f, *index, 0)),
            R"({"score":0.0,"source":"docs/a.md","text":"chunk \"a\""})");
        // 0.5 is exact in binary, so widening adds no digits.
        EXPECT_TRUE(write_json_compact(hit_to_json(0.5f, *index, 0)).starts_with(R"({"score":0.5,)"));
    }

    // ---------------------------------------------------------------------------------------------------------

    class SearchKnowledgeBase : public ::testing::Test {
    protected:
        void SetUp() override
        {
            AppConfig config = default_config();
            config.ollama_base_url = m_server.base_url();
            ASSERT_TRUE(save_config(m_app.handle(), config));
            // The search is given only the app handle, so the manager has to be placed in the
            // app's state. The test keeps a shared pointer to the same object and publishes
            // through it.
            m_app.state().manage(m_manager);
        }

        FakeModelServer m_server;
        TestApp m_app;
        std::shared_ptr<RagManager> m_manager = std::make_shared<RagManager>();
    };

    // Even an empty query against an empty index is sent to the server. The order matters to
    // callers: a model problem is reported as an error and not hidden behind an empty list.
    TEST_F(SearchKnowledgeBase, AnEmptyIndexAnswersAnEmptyListAfterEmbeddingTheQuery)
    {
        m_server.enqueue_embedding(FakeReply::json({ { "embedding", { 1, 0 } } }));
        EXPECT_EQ(search_knowledge_base(m_app.handle(), "", nullptr).value(), nlohmann::json::array());
        ASSERT_EQ(m_server.embedding_requests().size(), 1U);
        EXPECT_EQ(m_server.embedding_requests()[0].json_body()["prompt"], "");

        // The query is embedded first, so a failing server fails the search even with nothing indexed.
        m_server.enqueue_embedding(FakeReply::json({ { "error", "model not found" } }, 404));
        EXPECT_EQ(search_knowledge_base(m_app.handle(), "q", nullptr).error(), "Ollama embedding error: 404 Not Found");
    }

    // The same text in two files gives two hits, since each has its own source to show. Their
    // equal scores leave them in index order, a.txt before b.txt.
    TEST_F(SearchKnowledgeBase, AnswersTheBestPiecesWithTheirSources)
    {
        m_manager->publish(make_rag_index({
            entry_with(at_cosine(0.2f), "far", "a.txt"),
            entry_with(at_cosine(0.9f), "same chunk", "a.txt"),
            entry_with(at_cosine(0.9f), "same chunk", "b.txt"),
        }));
        m_server.enqueue_embedding(FakeReply::json({ { "embedding", { 1, 0 } } }));
        const auto hits = search_knowledge_base(m_app.handle(), "where?", nullptr);
        // Stops here with the error text if the search failed, because the lines below dereference
        // the result.
        ASSERT_TRUE(hits) << hits.error();
        ASSERT_EQ(hits->size(), 3U);
        EXPECT_EQ((*hits)[0]["source"], "a.txt");
        EXPECT_EQ((*hits)[0]["text"], "same chunk");
        EXPECT_EQ((*hits)[1]["source"], "b.txt");
        EXPECT_EQ((*hits)[2]["text"], "far");
        // Allows for the rounding in at_cosine and in the division by the lengths, which can move
        // the score a little off 0.9.
        EXPECT_FLOAT_EQ((*hits)[0]["score"].get<float>(), 0.9f);
        EXPECT_EQ(m_server.embedding_requests()[0].json_body(),
            (nlohmann::json { { "model", "nomic-embed-text" }, { "prompt", "where?" } }));
    }

    TEST_F(SearchKnowledgeBase, AnswersAtMostFive)
    {
        std::vector<RagEntry> entries;
        // The cosines rise from 0 to 11/12, so the best entries stand last in the index. Returning
        // the first five, or the right five in index order, would fail.
        for (int i = 0; i < 12; ++i)
            entries.push_back(entry_with(at_cosine(static_cast<float>(i) / 12.0f), std::to_string(i)));
        m_manager->publish(make_rag_index(entries));
        m_server.enqueue_embedding(FakeReply::json({ { "embedding", { 1, 0 } } }));
        const auto hits = search_knowledge_base(m_app.handle(), "q", nullptr).value();
        std::vector<std::string> texts;
        for (const auto& hit : hits)
            texts.push_back(hit["text"]);
        EXPECT_EQ(texts, (std::vector<std::string> { "11", "10", "9", "8", "7" }));
    }

} // namespace
} // namespace kestrune
